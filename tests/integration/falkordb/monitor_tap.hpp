#pragma once
// The commands a FalkorDB server receives, as its MONITOR stream shows them: the exact
// statement texts (parameter prefix included) the stores send, read on the real
// server. Only the commands on one graph are kept.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace falkordb_test {

class MonitorTap {
 public:
  MonitorTap(const std::string& host, int port, std::string graph) : socket_(io_), graph_(std::move(graph)) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(socket_, resolver.resolve(host, std::to_string(port)));
    boost::asio::write(socket_, boost::asio::buffer(std::string("MONITOR\r\n")));
    boost::asio::streambuf buffer;
    boost::asio::read_until(socket_, buffer, "\r\n");  // +OK
    reader_ = std::thread([this, pending = std::string(boost::asio::buffers_begin(buffer.data()),
                                                       boost::asio::buffers_end(buffer.data()))]() mutable {
      read_loop(std::move(pending));
    });
  }
  ~MonitorTap() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  MonitorTap(const MonitorTap&) = delete;
  MonitorTap& operator=(const MonitorTap&) = delete;

  // The statement texts of the GRAPH.QUERY commands on the graph so far, waiting up to
  // five seconds for at least `count` of them (the stream lags the replies).
  std::vector<std::string> statements(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (statements_.size() >= count || std::chrono::steady_clock::now() > deadline) return statements_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    statements_.clear();
  }

 private:
  // The quoted arguments of one MONITOR line (the server escapes \\ \" \n \r \t \a \b
  // and \xHH).
  static std::vector<std::string> arguments(const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = line.find(']');
    while (at != std::string::npos && (at = line.find('"', at)) != std::string::npos) {
      std::string arg;
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\' || at + 1 >= line.size()) {
          arg += line[at];
          continue;
        }
        const char c = line[++at];
        switch (c) {
          case 'n': arg += '\n'; break;
          case 'r': arg += '\r'; break;
          case 't': arg += '\t'; break;
          case 'a': arg += '\a'; break;
          case 'b': arg += '\b'; break;
          case 'x':
            arg += static_cast<char>(std::stoi(line.substr(at + 1, 2), nullptr, 16));
            at += 2;
            break;
          default: arg += c;
        }
      }
      out.push_back(std::move(arg));
      if (at < line.size()) ++at;
    }
    return out;
  }

  void read_loop(std::string pending) {
    std::string data = std::move(pending);
    char chunk[4096];
    for (;;) {
      for (std::size_t end; (end = data.find("\r\n")) != std::string::npos; data.erase(0, end + 2)) {
        const std::vector<std::string> args = arguments(data.substr(0, end));
        if (args.size() >= 3 && args[0] == "GRAPH.QUERY" && args[1] == graph_ && !args[2].starts_with("CALL db.")) {
          std::lock_guard lock(mutex_);
          statements_.push_back(args[2]);
        }
      }
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
      if (ec) return;
      data.append(chunk, n);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string graph_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> statements_;
};

}  // namespace falkordb_test
