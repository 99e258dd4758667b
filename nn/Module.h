#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mlx/array.h>

namespace ostrel::nn {

using mlx::core::array;

// (dotted path, array) pairs, e.g. ("layers.3.self_attn.q_proj.weight", w).
using FlatParameters = std::vector<std::pair<std::string, array>>;

// Which checks `Module::update` makes. Combine with `|`.
enum class Verify : unsigned {
  none = 0,
  noUnusedKeys = 1,     // every given key names a parameter of the model
  allModelKeysSet = 2,  // every parameter of the model is given
  shapeMismatch = 4,    // every given array has its parameter's shape
  all = 7,
};
constexpr Verify operator|(Verify a, Verify b) {
  return static_cast<Verify>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool verifies(Verify set, Verify flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// A failed verified update. The message names the offending key (and shapes).
class UpdateError : public std::runtime_error {
 public:
  enum class Kind { unusedKey, unsetKey, shapeMismatch };
  UpdateError(Kind kind, std::string key, const std::string& message)
      : std::runtime_error(message), kind_(kind), key_(std::move(key)) {}
  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

// Nested form of a parameter set: a node is empty, an array, a map from
// names to nodes, or a list of nodes (numeric path components). Lists may
// have empty holes when the flat form skips indices.
class ParameterTree {
 public:
  enum class Kind { empty, array, map, list };

  ParameterTree() = default;
  ParameterTree(array value);  // NOLINT: a leaf converts implicitly
  static ParameterTree makeMap();
  static ParameterTree makeList();

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::empty; }
  const array& value() const;  // throws unless kind() == array
  std::map<std::string, ParameterTree>& entries();  // throws unless map
  const std::map<std::string, ParameterTree>& entries() const;
  std::vector<ParameterTree>& items();  // throws unless list
  const std::vector<ParameterTree>& items() const;

  // Dotted keys to a tree; a node whose components are all decimal indices
  // becomes a list. A key that is also the prefix of another key throws
  // std::invalid_argument naming both. Of two equal keys the later wins.
  static ParameterTree unflatten(const FlatParameters& flat);
  // Back to dotted keys (maps in key order, lists in index order).
  FlatParameters flatten() const;

 private:
  void flattenInto(const std::string* prefix, FlatParameters& out) const;

  Kind kind_ = Kind::empty;
  std::optional<array> value_;
  std::map<std::string, ParameterTree> map_;
  std::vector<ParameterTree> list_;
};

class Module;
using ModulePtr = std::shared_ptr<Module>;
using NamedModules = std::vector<std::pair<std::string, ModulePtr>>;

// Base of every layer and model. A derived module registers, in its
// constructor, its parameters (array members) and its children
// (std::shared_ptr members, single or a std::vector of them) under the names
// that form the dotted parameter paths. Names beginning with "_" are not
// parameters or children: registering one has no effect.
//
// Registration stores the member's address, so a module never moves: it is
// neither copyable nor movable (build children with std::make_shared).
// A child slot may hold a subclass of its declared type; quantization
// relies on that (QuantizedLinear is a Linear). A null child is absent.
//
// Modules are read by one thread at a time; the parameter arrays themselves
// are immutable and may be shared freely.
class Module {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&&) = delete;
  Module& operator=(Module&&) = delete;

  // The class name, without namespaces ("Linear", "ConformerBlock").
  virtual std::string typeName() const;

  // All parameters with their dotted paths, in registration order.
  FlatParameters parameters() const;
  ParameterTree nestedParameters() const;
  // Parameters not frozen.
  FlatParameters trainableParameters() const;

  // Sets parameters by path. With verification, everything is checked
  // before anything is set, so a failed update changes nothing. Without
  // it, keys naming no parameter are ignored and any shape is taken.
  // Arrays are taken as they are (shape and element type).
  void update(const FlatParameters& parameters, Verify verify = Verify::all);
  void update(const ParameterTree& parameters, Verify verify = Verify::all);

  // Modules without children, with their paths (list entries included,
  // parameterless ones such as activations too). The root is never listed.
  NamedModules leafModules();
  // Every module below this one, depth first, parents before children.
  NamedModules namedModules();
  // Direct children (list entries as "name.index").
  NamedModules children();

  // Replaces leaf modules: `make(path, leaf)` returns the replacement or
  // null to keep the leaf. The replacement must fit its slot's declared
  // type (std::invalid_argument otherwise). Returns how many were replaced.
  size_t replaceLeaves(const std::function<ModulePtr(const std::string&, const ModulePtr&)>& make);

  // Training mode of the whole tree (on at construction).
  void train(bool mode = true);
  bool training() const { return training_; }

  // Frozen parameters are left out of trainableParameters().
  void freeze(bool recurse = true);
  void unfreeze(bool recurse = true);
  // Freezes only the named parameters of this module.
  void freeze(const std::vector<std::string>& names);

 protected:
  void registerParameter(const std::string& name, array& member);
  // An absent optional is not a parameter (a layer built without a bias).
  void registerParameter(const std::string& name, std::optional<array>& member);

  template <typename T>
  void registerModule(const std::string& name, std::shared_ptr<T>& member) {
    if (hidden(name)) return;
    entries_.push_back(Entry{name, nullptr, nullptr,
                             std::make_unique<SingleSlot<T>>(&member)});
  }
  template <typename T>
  void registerModule(const std::string& name, std::vector<std::shared_ptr<T>>& member) {
    if (hidden(name)) return;
    entries_.push_back(Entry{name, nullptr, nullptr,
                             std::make_unique<ListSlot<T>>(&member)});
  }

  // Called by train() on every module after its flag changed.
  virtual void didSetTraining(bool) {}

 private:
  // Type-erased access to a child member (single or list).
  struct Slot {
    virtual ~Slot() = default;
    virtual bool isList() const = 0;
    virtual size_t size() const = 0;
    virtual ModulePtr get(size_t i) const = 0;
    // Returns false when `m` does not fit the member's declared type.
    virtual bool set(size_t i, const ModulePtr& m) = 0;
  };
  template <typename T>
  struct SingleSlot : Slot {
    explicit SingleSlot(std::shared_ptr<T>* p) : ptr(p) {}
    bool isList() const override { return false; }
    size_t size() const override { return 1; }
    ModulePtr get(size_t) const override { return *ptr; }
    bool set(size_t, const ModulePtr& m) override {
      auto t = std::dynamic_pointer_cast<T>(m);
      if (!t) return false;
      *ptr = std::move(t);
      return true;
    }
    std::shared_ptr<T>* ptr;
  };
  template <typename T>
  struct ListSlot : Slot {
    explicit ListSlot(std::vector<std::shared_ptr<T>>* p) : ptr(p) {}
    bool isList() const override { return true; }
    size_t size() const override { return ptr->size(); }
    ModulePtr get(size_t i) const override { return (*ptr)[i]; }
    bool set(size_t i, const ModulePtr& m) override {
      auto t = std::dynamic_pointer_cast<T>(m);
      if (!t) return false;
      (*ptr)[i] = std::move(t);
      return true;
    }
    std::vector<std::shared_ptr<T>>* ptr;
  };

  struct Entry {
    std::string name;
    array* param = nullptr;                 // plain parameter
    std::optional<array>* optParam = nullptr;  // optional parameter
    std::unique_ptr<Slot> slot;             // child or child list
  };

  static bool hidden(const std::string& name) { return !name.empty() && name[0] == '_'; }

  // Calls fn(path, slot, owner, name) for every present parameter.
  using ParameterVisitor =
      std::function<void(const std::string& path, array& slot, Module& owner, const std::string& name)>;
  void visitParameters(const std::string& prefix, const ParameterVisitor& fn);
  // Calls fn(path, slot, index) for every present child.
  using ChildVisitor = std::function<void(const std::string& path, Slot& slot, size_t index)>;
  void visitChildren(const std::string& prefix, const ChildVisitor& fn) const;
  bool hasChildren() const;
  size_t replaceLeavesBelow(const std::string& prefix,
                            const std::function<ModulePtr(const std::string&, const ModulePtr&)>& make);
  void collectModules(const std::string& prefix, NamedModules& out, bool leavesOnly);

  std::vector<Entry> entries_;
  std::vector<std::string> frozen_;
  bool training_ = true;
};

// A module with a single-input forward, so that lists of mixed layers
// (convolutions and activations) can be applied in order.
class UnaryLayer : public Module {
 public:
  virtual array operator()(const array& x) = 0;
};

// Path of a child below a prefix: "a.b" + "c" -> "a.b.c"; "" + "c" -> "c".
std::string joinPath(const std::string& prefix, const std::string& name);

}  // namespace ostrel::nn
