#pragma once
// The caching decorator shared by the caches: a function wrapped so that a later call
// with the same arguments is answered from a cache.
//
//   CacheArgs args{.name = "get_user", .matching_strategy = MatchingStrategy::FUZZY};
//   auto cached = cache->cache(args)(get_user);          // or (get_user, key_func)
//   User u = co_await cached(7, named("lang", "en"));
//
// Arguments are taken by value. `named("x", v)` gives an argument a name: it enters the
// named part of the key, in call order, and reaches the function as `v`. A key_func
// takes the same arguments as the function and answers the key text. Without one, the
// cache derives the key from the decoration's `name` and the arguments' text forms
// (`to_key_text`); a decoration with neither is refused, since a callable has no name
// of its own.
//
// A function answering Task<R> gets a wrapper answering Task<R>. A function answering a
// plain R gets, by the cache's choice (the decorator's PlainCalls), a synchronous
// wrapper that runs the caching through tavlo_core::syncify (refused on a thread that
// runs an event loop, as syncify is), or a Task<R> wrapper that calls the function on
// the awaiting coroutine's own thread.
//
// Results reach the cache as JSON (CachedCalls::save): a string as a JSON string, a
// record through its to_json(), anything else through boost::json::value_from; a type
// without a JSON form does not compile. A hit converts back to R: a std::string gets
// the stored text, a boost::json::value the decoded value, a record its from_json,
// anything else boost::json::value_to. A hit that does not convert is treated as a
// miss and logged at warning level.
//
// Key text forms: `to_key_text` is the one customisation point. Text stays as it is;
// numbers, booleans, null and JSON values are written as Python's str() writes them
// ("1.5", "True", "None", "{'a': 1}"); an optional is its value or None. Give a type of
// your own a text form with a `to_key_text(const T&)` found by argument-dependent
// lookup (in the type's namespace).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/base.hpp"

namespace tavlo_datastore::cache {

// ---- named arguments -------------------------------------------------------------------

// A named argument of a call of a decorated function. Made by named(); the function
// receives the value alone.
template <class T>
class Named {
 public:
  Named(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}

  const std::string& name() const noexcept { return name_; }
  const T& value() const& noexcept { return value_; }
  T& value() & noexcept { return value_; }
  T&& value() && noexcept { return std::move(value_); }

 private:
  std::string name_;
  T value_;
};

namespace detail {
// Character pointers and arrays are kept as std::string: the call outlives the
// caller's buffer once it suspends.
template <class T>
using stored_arg_t =
    std::conditional_t<std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>,
                       std::string, std::decay_t<T>>;
}  // namespace detail

// named("lang", "en"): the argument "en" under the name "lang".
template <class T>
Named<detail::stored_arg_t<T>> named(std::string name, T&& value) {
  return Named<detail::stored_arg_t<T>>(std::move(name), detail::stored_arg_t<T>(std::forward<T>(value)));
}

// ---- key text forms --------------------------------------------------------------------

// Text as it is.
inline std::string to_key_text(std::string_view text) { return std::string(text); }
inline std::string to_key_text(const std::string& text) { return text; }
inline std::string to_key_text(const char* text) { return std::string(text); }
// "True" / "False".
inline std::string to_key_text(bool value) { return value ? "True" : "False"; }
// Decimal.
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string to_key_text(T value) {
  return std::to_string(value);
}
// Python's repr of a float ("1.0", "1e-05", "inf").
std::string to_key_text(double value);
template <std::floating_point T>
  requires(!std::same_as<T, double>)
std::string to_key_text(T value) {
  return to_key_text(static_cast<double>(value));
}
// "None".
inline std::string to_key_text(std::nullptr_t) { return "None"; }
inline std::string to_key_text(std::nullopt_t) { return "None"; }
// Python's str() of the value: a JSON string as its text, anything else as repr.
std::string to_key_text(const boost::json::value& value);
std::string to_key_text(const boost::json::object& value);
std::string to_key_text(const boost::json::array& value);
std::string to_key_text(const boost::json::string& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_named : std::false_type {};
template <class T>
struct is_named<Named<T>> : std::true_type {};

// Whether a value's key text is a text as it stands (the hybrid caches quote those).
template <class T>
inline constexpr bool is_text_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> || std::is_same_v<T, boost::json::string>;

template <class T>
std::string key_text(const T& value) {
  if constexpr (is_optional<T>::value) {
    if (!value) return to_key_text(std::nullopt);
    return key_text(*value);
  } else {
    using tavlo_datastore::cache::to_key_text;
    return to_key_text(value);
  }
}
}  // namespace detail

// One argument of a call, as keys see it.
class KeyArgument {
 public:
  KeyArgument(std::string text, bool is_text) : text_(std::move(text)), is_text_(is_text) {}
  // The argument's key text.
  const std::string& text() const noexcept { return text_; }
  // True when the argument is a text (its key text is the text itself).
  bool is_text() const noexcept { return is_text_; }

 private:
  std::string text_;
  bool is_text_;
};

// The arguments of one call: the positional ones in order, the named ones in call order.
class CallArguments {
 public:
  CallArguments() = default;
  const std::vector<KeyArgument>& positional() const noexcept { return positional_; }
  const std::vector<std::pair<std::string, KeyArgument>>& named() const noexcept { return named_; }
  void add_positional(KeyArgument argument) { positional_.push_back(std::move(argument)); }
  void add_named(std::string name, KeyArgument argument) { named_.emplace_back(std::move(name), std::move(argument)); }

 private:
  std::vector<KeyArgument> positional_;
  std::vector<std::pair<std::string, KeyArgument>> named_;
};

namespace detail {
template <class T>
KeyArgument key_argument(const T& value) {
  if constexpr (is_optional<T>::value) {
    if (value) return key_argument(*value);
    return KeyArgument(key_text(value), false);
  } else {
    return KeyArgument(key_text(value), is_text_v<T>);
  }
}

template <class A>
void capture_argument(CallArguments& call, const A& arg) {
  if constexpr (is_named<A>::value) {
    call.add_named(arg.name(), key_argument(arg.value()));
  } else {
    call.add_positional(key_argument(arg));
  }
}
}  // namespace detail

// The key view of a call's arguments (Named ones in the named part).
template <class... A>
CallArguments capture_call(const A&... args) {
  CallArguments call;
  (detail::capture_argument(call, args), ...);
  return call;
}

// ---- decoration settings and the cache's side of a call -----------------------------

// The settings of one decoration. Each cache reads the members it takes and refuses
// the others with the TypeError of an unexpected argument (refuse_unexpected).
struct CacheArgs {
  // The function name in the default key.
  std::string name{};
  // The strategy of every lookup of the wrapper; nullopt takes the cache's own.
  std::optional<MatchingStrategy> matching_strategy{};
  // Parameters of the matching strategy (caches that take them).
  std::optional<boost::json::object> matching_config{};
  // Options handed to the eviction strategy on every store (caches that take them).
  std::optional<boost::json::object> eviction_config{};
  // Saving options of every store (caches that take them).
  std::optional<boost::json::object> saving_config{};
  // Time to live of stored results: seconds or text with a unit (caches that take it).
  std::optional<boost::json::value> ttl{};
};

// Members of CacheArgs, for refuse_unexpected.
enum class CacheArg : unsigned { matching_strategy = 1, matching_config = 2, eviction_config = 4, saving_config = 8, ttl = 16 };
constexpr unsigned operator|(CacheArg a, CacheArg b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
constexpr unsigned operator|(unsigned a, CacheArg b) { return a | static_cast<unsigned>(b); }

// Raises tavlo_core::TypeError "<function>() got an unexpected keyword argument '<member>'"
// for the first member that is set and not among `accepted` (CacheArg bits).
void refuse_unexpected(const CacheArgs& args, std::string_view function, unsigned accepted);
inline void refuse_unexpected(const CacheArgs& args, std::string_view function, CacheArg accepted) {
  refuse_unexpected(args, function, static_cast<unsigned>(accepted));
}

// What a lookup found for a decorated call.
class CachedValue {
 public:
  // `value` is the decoded value; `text` the stored text when the cache keeps text.
  explicit CachedValue(boost::json::value value, std::optional<std::string> text = std::nullopt)
      : value_(std::move(value)), text_(std::move(text)) {}
  const boost::json::value& value() const noexcept { return value_; }
  const std::optional<std::string>& text() const noexcept { return text_; }

 private:
  boost::json::value value_;
  std::optional<std::string> text_;
};

// The cache's side of the calls of one decoration (the settings resolved when the
// decorator was made).
class CachedCalls {
 public:
  virtual ~CachedCalls() = default;
  // The key of a call when the decoration has no key_func.
  virtual std::string default_key(const std::string& name, const CallArguments& call) const = 0;
  // The value that answers a call with `key`, or nullopt for a miss.
  virtual Task<std::optional<CachedValue>> lookup(std::string key) = 0;
  // Keeps the result of a call that missed.
  virtual Task<void> save(std::string key, boost::json::value result) = 0;
};

// The message of a decoration with neither a name nor a key_func.
inline constexpr std::string_view NAME_OR_KEY_FUNC_MESSAGE =
    "A cached function needs a name or a key_func. Provide the missing value and retry.";

// ---- conversions ---------------------------------------------------------------------

namespace detail {
template <class T>
concept has_to_json = requires(const T& v) {
  { v.to_json() };
};
template <class T>
concept has_from_json = requires(const boost::json::value& v) {
  { T::from_json(v) } -> std::convertible_to<T>;
};
template <class T>
inline constexpr bool always_false_v = false;

// Logs at warning level that the cached value of `key` does not convert to `type`.
void log_unconvertible(const std::string& key, const std::type_info& type, const std::exception_ptr& error);
}  // namespace detail

// The JSON form of a function result.
template <class R>
boost::json::value to_cache_json(const R& result) {
  if constexpr (std::is_same_v<R, std::string>) {
    return boost::json::value(boost::json::string(result));
  } else if constexpr (std::is_same_v<R, boost::json::value>) {
    return result;
  } else if constexpr (detail::has_to_json<R>) {
    return boost::json::value(result.to_json());
  } else if constexpr (detail::is_optional<R>::value) {
    if (!result) return boost::json::value(nullptr);
    return to_cache_json(*result);
  } else if constexpr (boost::json::has_value_from<R>::value) {
    return boost::json::value_from(result);
  } else {
    static_assert(detail::always_false_v<R>, "a cached result needs a JSON form (to_json or value_from)");
  }
}

// A cached value as R; nullopt (logged at warning level) when it does not convert.
template <class R>
std::optional<R> from_cached(const CachedValue& hit, const std::string& key) {
  try {
    if constexpr (std::is_same_v<R, std::string>) {
      if (hit.text()) return *hit.text();
      if (const auto* s = hit.value().if_string()) return std::string(*s);
      throw tavlo_core::TypeError("the cached value is not a text");
    } else if constexpr (std::is_same_v<R, boost::json::value>) {
      return hit.value();
    } else if constexpr (detail::is_optional<R>::value) {
      if (hit.value().is_null()) return R(std::nullopt);
      auto inner = from_cached<typename R::value_type>(hit, key);
      if (!inner) return std::nullopt;
      return R(std::move(*inner));
    } else if constexpr (detail::has_from_json<R>) {
      return R::from_json(hit.value());
    } else if constexpr (boost::json::has_value_to<R>::value) {
      return boost::json::value_to<R>(hit.value());
    } else {
      static_assert(detail::always_false_v<R>, "a cached result needs a JSON form (from_json or value_to)");
    }
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    detail::log_unconvertible(key, typeid(R), std::current_exception());
    return std::nullopt;
  }
}

// ---- wrappers ------------------------------------------------------------------------

// What a cache's decorator gives a function answering a plain R.
enum class PlainCalls {
  // A synchronous wrapper answering R, running the caching through syncify.
  blocking,
  // A Task<R> wrapper that calls the function on the awaiting coroutine's thread.
  on_loop,
};

namespace detail {
template <class T>
struct task_value {
  static constexpr bool is_task = false;
  using type = T;
};
template <class T>
struct task_value<tavlo_core::Task<T>> {
  static constexpr bool is_task = true;
  using type = T;
};

template <class A>
decltype(auto) unwrap(A&& arg) {
  if constexpr (is_named<std::decay_t<A>>::value) {
    return std::forward<A>(arg).value();
  } else {
    return std::forward<A>(arg);
  }
}

template <class T>
struct unwrapped {
  using type = T;
};
template <class T>
struct unwrapped<Named<T>> {
  using type = T;
};
template <class T>
using unwrapped_t = typename unwrapped<T>::type;

// The default key: the cache's text of the decoration's name and the call.
struct DefaultKey {
  std::string name;
  template <class... A>
  std::string operator()(const CachedCalls& calls, const A&... args) const {
    return calls.default_key(name, capture_call(args...));
  }
};

// A key_func: called with the arguments the function gets.
template <class K>
struct KeyFunction {
  K key_func;
  template <class... A>
  std::string operator()(const CachedCalls&, const A&... args) const {
    return std::string(std::invoke(key_func, unwrap(args)...));
  }
};
}  // namespace detail

// The wrapper of one decorated function. Copies share the function and the cache; a
// call keeps them alive until it ends.
template <PlainCalls Mode, class F, class KeyFn>
class CachedFunction {
  struct State {
    std::shared_ptr<CachedCalls> calls;
    F func;
    KeyFn key;
  };

 public:
  CachedFunction(std::shared_ptr<CachedCalls> calls, F func, KeyFn key)
      : state_(std::make_shared<const State>(State{std::move(calls), std::move(func), std::move(key)})) {}

  template <class... A>
  auto operator()(A... args) const {
    using Raw = std::invoke_result_t<const F&, detail::unwrapped_t<detail::stored_arg_t<A>>...>;
    constexpr bool is_task = detail::task_value<Raw>::is_task;
    using R = typename detail::task_value<Raw>::type;
    static_assert(!std::is_void_v<R>, "a cached function must answer a value");
    if constexpr (!is_task && Mode == PlainCalls::blocking) {
      return tavlo_core::syncify(run<R, is_task>(state_, detail::stored_arg_t<A>(std::move(args))...));
    } else {
      return run<R, is_task>(state_, detail::stored_arg_t<A>(std::move(args))...);
    }
  }

 private:
  template <class R, class... A>
  static tavlo_core::Task<R> start_call(const State& s, A&... args) {
    return std::invoke(s.func, detail::unwrap(std::move(args))...);
  }

  // Looks the call up; on a miss calls the function (awaiting it when it answers a
  // task, on this thread otherwise) and saves its result.
  template <class R, bool IsTask, class... A>
  static tavlo_core::Task<R> run(std::shared_ptr<const State> s, A... args) {
    std::string key = s->key(*s->calls, args...);
    std::optional<CachedValue> hit = co_await s->calls->lookup(key);
    if (hit) {
      std::optional<R> cached = from_cached<R>(*hit, key);
      if (cached) co_return std::move(*cached);
    }
    std::optional<R> result;
    if constexpr (IsTask) {
      auto call = start_call<R>(*s, args...);
      result.emplace(co_await std::move(call));
    } else {
      result.emplace(std::invoke(s->func, detail::unwrap(std::move(args))...));
    }
    boost::json::value encoded = to_cache_json(*result);
    co_await s->calls->save(std::move(key), std::move(encoded));
    co_return std::move(*result);
  }

  std::shared_ptr<const State> state_;
};

namespace detail {
// Raises DatastoreValueError NAME_OR_KEY_FUNC_MESSAGE.
[[noreturn]] void throw_name_or_key_func();
}  // namespace detail

// The decorator a cache's `cache` answers.
template <PlainCalls Mode>
class Decorator {
 public:
  Decorator(std::shared_ptr<CachedCalls> calls, std::string name) : calls_(std::move(calls)), name_(std::move(name)) {}

  // The wrapper of `func`, keyed by the decoration's name and the call's arguments.
  template <class F>
  CachedFunction<Mode, F, detail::DefaultKey> operator()(F func) const {
    if (name_.empty()) detail::throw_name_or_key_func();
    return CachedFunction<Mode, F, detail::DefaultKey>(calls_, std::move(func), detail::DefaultKey{name_});
  }

  // The wrapper of `func`, keyed by `key_func` (the name plays no part).
  template <class F, class K>
  CachedFunction<Mode, F, detail::KeyFunction<K>> operator()(F func, K key_func) const {
    return CachedFunction<Mode, F, detail::KeyFunction<K>>(calls_, std::move(func),
                                                           detail::KeyFunction<K>{std::move(key_func)});
  }

 private:
  std::shared_ptr<CachedCalls> calls_;
  std::string name_;
};

}  // namespace tavlo_datastore::cache
