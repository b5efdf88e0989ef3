// The broker's message form as this side writes and reads it (kombu's Redis transport
// around Celery's protocol 2): envelopes, argument reprs and list names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_app.hpp"

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace wire = em::celery_wire;
namespace json = boost::json;

// Checks the celery_wire helpers against the message form the broker carries. envelope wraps a
// body text with headers and properties, and open_envelope reads that back as a Message.
// open_envelope must also read a message written by kombu, and raise ValueError for text that is
// not JSON, not an object, has no body, or names a content type other than JSON.
// masked_kwargs_repr renders kwargs the way Python's repr does, with every credentials value
// masked at any depth. queue_lists and pidbox_channel give the Redis names for a queue's priority
// lists and for the control channel of a database number.
TEST(CeleryWire, EnvelopesRoundTripAndForeignMessagesAreRefused) {
  const json::object headers{{"task", "t"}, {"id", "x"}};
  const std::string text = wire::envelope(R"([[], {"k": "\u00e9"}, {}])", headers,
                                          json::object{{"delivery_info", json::object{{"routing_key", "q"}}}});
  const wire::Message m = wire::open_envelope(text);
  EXPECT_EQ(m.headers, headers);
  EXPECT_EQ(m.body, (json::array{json::array{}, json::object{{"k", "\xc3\xa9"}}, json::object{}}));
  // The body travels base64-encoded, and open_envelope decodes it before parsing; the
  // delivery_info property passed in is kept beside the added body_encoding.
  EXPECT_EQ(m.properties.at("body_encoding"), json::value("base64"));
  EXPECT_EQ(m.properties.at("delivery_info"), (json::object{{"routing_key", "q"}}));
  // A message written by kombu (captured from Celery 5.7's send_task).
  const wire::Message python = wire::open_envelope(
      R"({"body": "W1tdLCB7Im4iOiAxfSwgeyJjYWxsYmFja3MiOiBudWxsfV0=", "content-encoding": "utf-8", )"
      R"("content-type": "application/json", "headers": {"lang": "py", "task": "a.b", "id": "i"}, )"
      R"("properties": {"body_encoding": "base64", "delivery_tag": "d"}})");
  EXPECT_EQ(python.body, (json::array{json::array{}, json::object{{"n", 1}}, json::object{{"callbacks", nullptr}}}));
  for (const char* foreign : {"not json", "[1, 2]", R"({"headers": {}})",
                              R"({"body": "e30=", "content-type": "application/x-python-serialize",
                                  "properties": {"body_encoding": "base64"}})"}) {
    SCOPED_TRACE(foreign);
    EXPECT_THROW(wire::open_envelope(foreign), tavlo_core::ValueError);
  }
}

TEST(CeleryWire, KwargsReprMasksCredentialsAtAnyDepth) {
  const json::object kwargs{{"credentials", "top"},
                            {"datastore_config", json::object{{"credentials", json::object{{"password", "p"}}},
                                                              {"config", json::array{json::object{{"credentials", 1}}}}}},
                            {"check_interval", 60},
                            {"flag", true},
                            {"none", nullptr}};
  // The output follows Python repr: single quotes, True and None for true and null, and keys in
  // insertion order. Each credentials value becomes the eight-star mask whatever its type,
  // including an object, a number, or an entry inside an array.
  EXPECT_EQ(wire::masked_kwargs_repr(kwargs),
            "{'credentials': '********', 'datastore_config': {'credentials': '********', 'config': "
            "[{'credentials': '********'}]}, 'check_interval': 60, 'flag': True, 'none': None}");
}

TEST(CeleryWire, ListNamesFollowKombusPriorityLayout) {
  // A queue has its base list plus three priority lists, each named by the queue name, the
  // \x06\x16 separator and the step 3, 6 or 9.
  EXPECT_EQ(wire::queue_lists("q"), (std::vector<std::string>{"q", "q\x06\x16" "3", "q\x06\x16" "6", "q\x06\x16" "9"}));
  EXPECT_EQ(wire::pidbox_channel(3), "/3.celery.pidbox");
}

}  // namespace
