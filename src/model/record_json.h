#pragma once
// The JSON forms of plain records, written from one field list per record: a template
// `fields(visitor, record)` that calls `f(key, field)` for every field and `omit(key, field)`
// for an omit-if-empty one. The same list drives writing and reading, so that the two cannot
// drift apart. Used by the .cpp files that define records' to_json/from_json (see
// LOREWELL_DEFINE_RECORD_JSON); the rules are those of model/model.h.

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace lorewell::model::recordjson {

// ---- writing ----

inline bool isEmpty(const std::string& s) { return s.empty(); }
inline bool isEmpty(int64_t v) { return v == 0; }
inline bool isEmpty(bool v) { return !v; }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

template <class J>
J toValue(const std::string& s) {
  return J(s);
}
template <class J>
J toValue(int64_t v) {
  return J(v);
}
template <class J>
J toValue(bool v) {
  return J(v);
}
template <class J>
J toValue(double v) {
  return J(v);
}
// A 32-bit float is written with the shortest digits that read back as the same float
// (0.1f as 0.1), not as the widened double's 0.10000000149011612.
template <class J>
J toValue(float v) {
  return J(std::strtod(fmt::format("{}", v).c_str(), nullptr));
}
template <class J>
J toValue(const base::Time& t) {
  return J(base::FormatRFC3339(t));
}
// Nested records.
template <class J, class T>
requires std::is_class_v<T> J toValue(const T& v) {
  J out;
  to_json(out, v);
  return out;
}
template <class J, class T>
J toValue(const std::optional<T>& v) {
  return toValue<J>(*v);
}
template <class J, class T>
J toValue(const std::vector<T>& v) {
  J arr = J::array();
  for (const auto& e : v) arr.push_back(toValue<J>(e));
  return arr;
}

template <class J>
struct Writer {
  J& j;
  template <class T>
  Writer& f(const char* key, const T& v) {
    j[key] = toValue<J>(v);
    return *this;
  }
  template <class T>
  Writer& omit(const char* key, const T& v) {
    if (!isEmpty(v)) j[key] = toValue<J>(v);
    return *this;
  }
};

template <class J>
Writer<J> writer(J& j) {
  j = J::object();
  return Writer<J>{j};
}

// ---- reading ----

template <class J>
void fromValue(const J& j, std::string& out) {
  out = j.template get<std::string>();
}
template <class J>
void fromValue(const J& j, int64_t& out) {
  if (!j.is_number_integer())
    throw J::type_error::create(302, "type must be an integer, but is " + std::string(j.type_name()), &j);
  out = j.template get<int64_t>();
}
template <class J>
void fromValue(const J& j, bool& out) {
  out = j.template get<bool>();
}
template <class J>
void fromValue(const J& j, double& out) {
  out = j.template get<double>();
}
template <class J>
void fromValue(const J& j, float& out) {
  out = j.template get<float>();
}
template <class J>
void fromValue(const J& j, base::Time& out) {
  const auto& s = j.template get_ref<const typename J::string_t&>();
  auto t = base::ParseRFC3339(s);
  if (!t) throw J::type_error::create(302, t.error().message(), &j);
  out = *t;
}
template <class J, class T>
requires std::is_class_v<T>
void fromValue(const J& j, T& out) { from_json(j, out); }
template <class J, class T>
void fromValue(const J& j, std::optional<T>& out) {
  T v{};
  fromValue(j, v);
  out = std::move(v);
}
template <class J, class T>
void fromValue(const J& j, std::vector<T>& out) {
  const auto& arr = j.template get_ref<const typename J::array_t&>();
  std::vector<T> v;
  v.reserve(arr.size());
  for (const auto& e : arr) {
    T x{};
    if (!e.is_null()) fromValue(e, x);
    v.push_back(std::move(x));
  }
  out = std::move(v);
}

template <class J>
struct Reader {
  const J& j;
  template <class T>
  Reader& f(const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) return *this;
    if (it->is_null()) {
      // A null resets lists and optional values and leaves everything else untouched.
      if constexpr (requires { out.reset(); }) out.reset();
      if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string>) out.clear();
      return *this;
    }
    fromValue(*it, out);
    return *this;
  }
  Reader& omit(const char* key, auto& out) { return f(key, out); }
};

template <class J>
std::optional<Reader<J>> reader(const J& j) {
  if (j.is_null()) return std::nullopt;                     // a null record is left as it is
  (void)j.template get_ref<const typename J::object_t&>();  // throws unless an object
  return Reader<J>{j};
}

template <class J, class T, class Fields>
void Write(J& j, const T& v, Fields fields) {
  auto w = writer(j);
  fields(w, v);
}

template <class J, class T, class Fields>
void Read(const J& j, T& v, Fields fields) {
  auto r = reader(j);
  if (r) fields(*r, v);
}

}  // namespace lorewell::model::recordjson

// Defines to_json and from_json of record T, for nlohmann::json and nlohmann::ordered_json,
// from the `fields` template visible where the macro is used.
#define LOREWELL_DEFINE_RECORD_JSON(T)                                                   \
  void to_json(nlohmann::json& j, const T& v) {                                          \
    ::lorewell::model::recordjson::Write(j, v, [](auto& w, auto& r) { fields(w, r); });  \
  }                                                                                      \
  void to_json(nlohmann::ordered_json& j, const T& v) {                                  \
    ::lorewell::model::recordjson::Write(j, v, [](auto& w, auto& r) { fields(w, r); });  \
  }                                                                                      \
  void from_json(const nlohmann::json& j, T& v) {                                        \
    ::lorewell::model::recordjson::Read(j, v, [](auto& rd, auto& r) { fields(rd, r); }); \
  }                                                                                      \
  void from_json(const nlohmann::ordered_json& j, T& v) {                                \
    ::lorewell::model::recordjson::Read(j, v, [](auto& rd, auto& r) { fields(rd, r); }); \
  }
