#pragma once
// A descriptor of a data store class: the class's own name ("InMemoryDataStore"),
// its fully qualified name, and its type. The capability lookup errors keep one to
// name the store class, and find it again by qualified name when an error is rebuilt
// from its JSON form.

#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace tavlo_datastore::data_store {

class DataStoreClass {
 public:
  // The descriptor of T (a class type); known afterwards to `find`.
  template <class T>
  static DataStoreClass of() {
    return DataStoreClass(typeid(T));
  }
  // The descriptor of the dynamic type of `object`; known afterwards to `find`.
  template <class T>
  static DataStoreClass of_object(const T& object) {
    return DataStoreClass(typeid(object));
  }
  // A class described before in this process, by its qualified name.
  static std::optional<DataStoreClass> find(std::string_view qualified_name);

  // The class name without namespaces ("InMemoryDataStore").
  const std::string& name() const noexcept { return name_; }
  // The demangled, fully qualified name.
  const std::string& qualified_name() const noexcept { return qualified_name_; }
  std::type_index type() const noexcept { return type_; }

  friend bool operator==(const DataStoreClass& a, const DataStoreClass& b) noexcept { return a.type_ == b.type_; }

 private:
  explicit DataStoreClass(std::type_index type);

  std::type_index type_;
  std::string qualified_name_;
  std::string name_;
};

}  // namespace tavlo_datastore::data_store
