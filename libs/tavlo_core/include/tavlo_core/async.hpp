#pragma once
// Asynchronous building blocks: tasks, running blocking calls on the worker pool,
// running a task from synchronous code, sleeping, gathering, retrying, and an
// asynchronous mutex usable from several executors.

#include <boost/asio/awaitable.hpp>

namespace tavlo_core {

// Every asynchronous operation of the tavlo libraries returns a Task.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace tavlo_core
