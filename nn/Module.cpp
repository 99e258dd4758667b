/*
 * Keeps the tree of named parameters behind layers and models. A module holds a list of entries
 * that point at its own members, and two walkers, visitParameters and visitChildren, turn that
 * list into dotted paths. Listing, updating, training mode, freezing of whole subtrees and leaf
 * replacement are built on those walkers. ParameterTree converts between the flat paths and a
 * nested form, going through a RawNode tree on the way in. update and replaceLeaves gather their
 * work in a first pass and touch the model in a second.
 */
#include "nn/Module.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::nn {

namespace {

std::string shapeText(const mlx::core::Shape& shape) {
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    os << (i ? ", " : "") << shape[i];
  }
  os << "]";
  return os.str();
}

// Empty components are kept: "a..b" gives "a", "", "b", and "" gives one empty part. The result
// therefore has at least one part, so unflatten never puts a value on the root.
std::vector<std::string> splitPath(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// Largest list index a tree builds as a list; beyond it a node stays a map
// (same flat keys), so a stray huge index cannot allocate a huge list.
constexpr size_t kMaxListIndex = 1 << 16;

// A canonical decimal index ("0", "12"; not "01", "+1", "").
bool asIndex(const std::string& s, size_t& index) {
  // Six digits are enough for kMaxListIndex (65536) and keep v far from overflow. A leading zero
  // is refused because flatten would write "01" back as "1" and change the key.
  if (s.empty() || s.size() > 6 || (s.size() > 1 && s[0] == '0')) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  if (v > kMaxListIndex) return false;
  index = v;
  return true;
}

// A node may end up with both a value and kids, which is a conflict. valueKey and firstKidKey hold
// full dotted keys so that the error can name both sides.
struct RawNode {
  std::optional<array> value;
  std::string valueKey;
  std::map<std::string, RawNode> kids;
  std::string firstKidKey;
};

ParameterTree build(RawNode& node) {
  // Catches the conflict when the shorter key came first: "a" and then "a.b" leaves node "a" with
  // a value and a kid. The opposite order is caught in unflatten.
  if (node.value) {
    if (!node.kids.empty()) {
      throw std::invalid_argument("[ParameterTree] Key '" + node.valueKey + "' is also the prefix of key '" +
                                  node.firstKidKey + "'.");
    }
    return ParameterTree(*node.value);
  }
  // One kid name that is not an index turns the whole node into a map, so "0", "1", "x" stay three
  // map entries.
  bool list = !node.kids.empty();
  size_t maxIndex = 0;
  for (auto& [name, kid] : node.kids) {
    size_t index = 0;
    if (!asIndex(name, index)) {
      list = false;
      break;
    }
    maxIndex = std::max(maxIndex, index);
  }
  if (list) {
    ParameterTree tree = ParameterTree::makeList();
    // Kids are sorted as text ("10" before "2"), so the size comes from the largest index and each
    // kid is placed by its own. Names "0" and "2" give three items, with item 1 left empty.
    tree.items().resize(maxIndex + 1);
    for (auto& [name, kid] : node.kids) {
      size_t index = 0;
      asIndex(name, index);
      tree.items()[index] = build(kid);
    }
    return tree;
  }
  ParameterTree tree = ParameterTree::makeMap();
  for (auto& [name, kid] : node.kids) {
    tree.entries().emplace(name, build(kid));
  }
  return tree;
}

}  // namespace

std::string joinPath(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

// ---- ParameterTree ----

ParameterTree::ParameterTree(array value) : kind_(Kind::array), value_(std::move(value)) {}

// Unlike a default-constructed node, the result accepts entries(), even though both flatten to
// nothing.
ParameterTree ParameterTree::makeMap() {
  ParameterTree t;
  t.kind_ = Kind::map;
  return t;
}

ParameterTree ParameterTree::makeList() {
  ParameterTree t;
  t.kind_ = Kind::list;
  return t;
}

const array& ParameterTree::value() const {
  if (kind_ != Kind::array) throw std::logic_error("[ParameterTree] Node is not an array.");
  // Kind::array is set only by the constructor that also fills value_, so the optional holds a
  // value here.
  return *value_;
}

std::map<std::string, ParameterTree>& ParameterTree::entries() {
  if (kind_ != Kind::map) throw std::logic_error("[ParameterTree] Node is not a map.");
  return map_;
}

const std::map<std::string, ParameterTree>& ParameterTree::entries() const {
  if (kind_ != Kind::map) throw std::logic_error("[ParameterTree] Node is not a map.");
  return map_;
}

std::vector<ParameterTree>& ParameterTree::items() {
  if (kind_ != Kind::list) throw std::logic_error("[ParameterTree] Node is not a list.");
  return list_;
}

const std::vector<ParameterTree>& ParameterTree::items() const {
  if (kind_ != Kind::list) throw std::logic_error("[ParameterTree] Node is not a list.");
  return list_;
}

// Works in two steps, because whether a node is a list or a map is known only once all keys are
// in. The loop grows RawNodes, then build decides the kind of each node.
ParameterTree ParameterTree::unflatten(const FlatParameters& flat) {
  RawNode root;
  for (const auto& [key, value] : flat) {
    RawNode* node = &root;
    for (const auto& part : splitPath(key)) {
      // Must run before the kid is created on the next line, while an empty map still shows that
      // this key is the first to go below the node.
      if (node->kids.empty()) node->firstKidKey = key;
      node = &node->kids[part];
    }
    // The longer key came first: after "a.b", the key "a" ends on a node that already has a kid.
    if (!node->kids.empty()) {
      throw std::invalid_argument("[ParameterTree] Key '" + key + "' is also the prefix of key '" +
                                  node->firstKidKey + "'.");
    }
    node->value = value;
    node->valueKey = key;
  }
  if (root.kids.empty()) return makeMap();
  return build(root);
}

FlatParameters ParameterTree::flatten() const {
  FlatParameters out;
  flattenInto(nullptr, out);
  return out;
}

// `prefix` is null at the root, so that an empty first component (".a")
// keeps its dot instead of collapsing into "a".
void ParameterTree::flattenInto(const std::string* prefix, FlatParameters& out) const {
  auto child = [&](const std::string& name) { return prefix ? *prefix + "." + name : name; };
  switch (kind_) {
    case Kind::empty:
      return;
    case Kind::array:
      out.emplace_back(prefix ? *prefix : std::string(), *value_);
      return;
    case Kind::map:
      for (const auto& [name, kid] : map_) {
        std::string path = child(name);
        kid.flattenInto(&path, out);
      }
      return;
    case Kind::list:
      // Holes write nothing but still use up their index, so a list with items 0 and 2 filled
      // gives back the keys "0" and "2".
      for (size_t i = 0; i < list_.size(); ++i) {
        std::string path = child(std::to_string(i));
        list_[i].flattenInto(&path, out);
      }
      return;
  }
}

// ---- Module ----

std::string Module::typeName() const {
  // typeid on the object gives its dynamic type, so a subclass without an override still reports
  // its own name. The demangled buffer is allocated with malloc and must be freed here; if
  // demangling fails, the mangled name is used.
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // Drop namespaces, but not those inside template arguments.
  size_t angle = name.find('<');
  // The backward search starts at the first '<', so "n::List<n::Item>" becomes "List<n::Item>".
  // Without a '<' it starts at the end of the name.
  size_t colon = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// Each entry has exactly one of its three pointers set. visitParameters tests the two parameter
// pointers and takes the slot as given when both are null.
void Module::registerParameter(const std::string& name, array& member) {
  if (hidden(name)) return;
  entries_.push_back(Entry{name, &member, nullptr, nullptr});
}

void Module::registerParameter(const std::string& name, std::optional<array>& member) {
  if (hidden(name)) return;
  entries_.push_back(Entry{name, nullptr, &member, nullptr});
}

// The callback gets the owning module and the local name besides the path, because frozen_ lists
// local names separately in each module.
void Module::visitParameters(const std::string& prefix, const ParameterVisitor& fn) {
  for (auto& e : entries_) {
    if (e.param) {
      fn(joinPath(prefix, e.name), *e.param, *this, e.name);
    } else if (e.optParam) {
      // Presence is tested at each visit, not at registration, so an optional filled in later is
      // listed from then on.
      if (*e.optParam) fn(joinPath(prefix, e.name), **e.optParam, *this, e.name);
    } else {
      std::string path = joinPath(prefix, e.name);
      for (size_t i = 0; i < e.slot->size(); ++i) {
        ModulePtr child = e.slot->get(i);
        if (!child) continue;
        // List entries add their index to the path: under prefix "enc", entry 3 of "layers"
        // becomes "enc.layers.3", while a single child "proj" is just "enc.proj".
        child->visitParameters(e.slot->isList() ? joinPath(path, std::to_string(i)) : path, fn);
      }
    }
  }
}

// Stays at the direct children; callers that need the whole tree recurse themselves. Null children
// are skipped, so callbacks may dereference slot.get(i) without a test.
void Module::visitChildren(const std::string& prefix, const ChildVisitor& fn) const {
  for (const auto& e : entries_) {
    if (!e.slot) continue;
    std::string path = joinPath(prefix, e.name);
    for (size_t i = 0; i < e.slot->size(); ++i) {
      if (!e.slot->get(i)) continue;
      fn(e.slot->isList() ? joinPath(path, std::to_string(i)) : path, *e.slot, i);
    }
  }
}

bool Module::hasChildren() const {
  // A module whose children are all null, or whose child lists are empty, has none by this test
  // and so counts as a leaf.
  bool any = false;
  visitChildren("", [&](const std::string&, Slot&, size_t) { any = true; });
  return any;
}

FlatParameters Module::parameters() const {
  FlatParameters out;
  // visitParameters is non-const because it hands out writable arrays. The callback here only
  // copies from them, so the cast does not lead to a change of the module.
  const_cast<Module*>(this)->visitParameters(
      "", [&](const std::string& path, array& a, Module&, const std::string&) { out.emplace_back(path, a); });
  return out;
}

ParameterTree Module::nestedParameters() const { return ParameterTree::unflatten(parameters()); }

FlatParameters Module::trainableParameters() const {
  FlatParameters out;
  const_cast<Module*>(this)->visitParameters(
      "", [&](const std::string& path, array& a, Module& owner, const std::string& name) {
        // Looks in the owner's list, so freezing "weight" in one layer leaves the "weight" of
        // another trainable.
        const auto& f = owner.frozen_;
        if (std::find(f.begin(), f.end(), name) == f.end()) out.emplace_back(path, a);
      });
  return out;
}

// The flattened list is a temporary that lives until the inner call returns, which is needed
// because that call keeps pointers into it.
void Module::update(const ParameterTree& parameters, Verify verify) { update(parameters.flatten(), verify); }

void Module::update(const FlatParameters& parameters, Verify verify) {
  std::unordered_map<std::string, const array*> given;
  given.reserve(parameters.size());
  // Of two equal keys the later wins, as in unflatten.
  for (const auto& [key, value] : parameters) given.insert_or_assign(key, &value);

  struct Target {
    array* slot;
    const array* value;
  };
  std::vector<Target> targets;
  std::unordered_set<std::string> used;
  // Keeps the first failure in visiting order. It is not thrown at once, because unused keys are
  // reported in preference and are known only after the full walk.
  std::optional<UpdateError> failure;
  visitParameters("", [&](const std::string& path, array& slot, Module&, const std::string&) {
    auto it = given.find(path);
    if (it == given.end()) {
      if (!failure && verifies(verify, Verify::allModelKeysSet)) {
        failure.emplace(UpdateError::Kind::unsetKey, path,
                        "Parameter '" + path + "' of the model is not set by the update.");
      }
      return;
    }
    used.insert(path);
    const array& value = *it->second;
    if (!failure && verifies(verify, Verify::shapeMismatch) && value.shape() != slot.shape()) {
      failure.emplace(UpdateError::Kind::shapeMismatch, path,
                      "Shape mismatch for parameter '" + path + "': the model has " + shapeText(slot.shape()) +
                          ", the update gives " + shapeText(value.shape()) + ".");
    }
    targets.push_back(Target{&slot, &value});
  });

  // used holds only keys found in given, so a smaller count means leftovers. A misspelt
  // "fc.wieght" is thus reported itself, rather than the "fc.weight" it leaves unset. Sorting
  // makes the reported key independent of hash order.
  if (verifies(verify, Verify::noUnusedKeys) && used.size() < given.size()) {
    std::vector<std::string> unused;
    for (const auto& [key, value] : given) {
      if (!used.count(key)) unused.push_back(key);
    }
    std::sort(unused.begin(), unused.end());
    throw UpdateError(UpdateError::Kind::unusedKey, unused.front(),
                      "Unused key '" + unused.front() + "' in the update: the model has no such parameter.");
  }
  if (failure) throw *failure;
  for (const auto& t : targets) *t.slot = *t.value;
}

// For a child "enc" that holds a leaf "fc", this lists "enc" and then "enc.fc", or only "enc.fc"
// with leavesOnly. The path passed down already contains the prefix.
void Module::collectModules(const std::string& prefix, NamedModules& out, bool leavesOnly) {
  visitChildren(prefix, [&](const std::string& path, Slot& slot, size_t i) {
    ModulePtr child = slot.get(i);
    bool leaf = !child->hasChildren();
    if (!leavesOnly || leaf) out.emplace_back(path, child);
    if (!leaf) child->collectModules(path, out, leavesOnly);
  });
}

NamedModules Module::leafModules() {
  NamedModules out;
  collectModules("", out, true);
  return out;
}

NamedModules Module::namedModules() {
  NamedModules out;
  collectModules("", out, false);
  return out;
}

NamedModules Module::children() {
  NamedModules out;
  visitChildren("", [&](const std::string& path, Slot& slot, size_t i) { out.emplace_back(path, slot.get(i)); });
  return out;
}

size_t Module::replaceLeaves(const std::function<ModulePtr(const std::string&, const ModulePtr&)>& make) {
  // Every replacement is made before any is put in place, so a failing
  // `make` leaves the tree as it was.
  struct Pending {
    std::string path;
    Slot* slot;
    size_t index;
    ModulePtr replacement;
  };
  std::vector<Pending> pending;
  std::function<void(Module&, const std::string&)> walk = [&](Module& m, const std::string& prefix) {
    m.visitChildren(prefix, [&](const std::string& path, Slot& slot, size_t i) {
      ModulePtr child = slot.get(i);
      if (child->hasChildren()) {
        walk(*child, path);
        return;
      }
      ModulePtr r = make(path, child);
      // Null and the unchanged leaf are not recorded, so they do not count in the result. The
      // slot's address stays good because slots belong to modules with children, and only leaves
      // are swapped.
      if (r && r != child) pending.push_back(Pending{path, &slot, i, std::move(r)});
    });
  };
  walk(*this, "");

  // A slot refusing its replacement undoes the ones already put in place.
  std::vector<ModulePtr> previous;
  // Reserved ahead so that the push_back after a successful set cannot fail on allocation and lose
  // the module needed for the undo.
  previous.reserve(pending.size());
  for (auto& p : pending) {
    ModulePtr old = p.slot->get(p.index);
    if (!p.slot->set(p.index, p.replacement)) {
      // previous[k] is what pending[k] displaced. The undo runs newest first, because a parent
      // reachable by two paths lists its slot twice: if A gave way to R1 and then R2, the loop
      // puts back R1, then A.
      for (size_t k = previous.size(); k-- > 0;) pending[k].slot->set(pending[k].index, previous[k]);
      throw std::invalid_argument("[Module] A " + p.replacement->typeName() + " cannot replace the " +
                                  old->typeName() + " at '" + p.path + "'.");
    }
    previous.push_back(std::move(old));
  }
  return pending.size();
}

// The flag is set before the hook runs, and the hook runs before the children change, so
// didSetTraining sees the new mode here but not yet below.
void Module::train(bool mode) {
  training_ = mode;
  didSetTraining(mode);
  visitChildren("", [&](const std::string&, Slot& slot, size_t i) { slot.get(i)->train(mode); });
}

// Rebuilds the list from the entries. Absent optionals are included, so one that is filled in
// later is already frozen.
void Module::freeze(bool recurse) {
  frozen_.clear();
  for (const auto& e : entries_) {
    if (e.param || e.optParam) frozen_.push_back(e.name);
  }
  if (recurse) {
    visitChildren("", [&](const std::string&, Slot& slot, size_t i) { slot.get(i)->freeze(true); });
  }
}

// Adds to the list without clearing it and skips names already there. Names are the local ones
// given at registration, not dotted paths, and are not checked against the entries.
void Module::freeze(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(frozen_.begin(), frozen_.end(), n) == frozen_.end()) frozen_.push_back(n);
  }
}

void Module::unfreeze(bool recurse) {
  frozen_.clear();
  if (recurse) {
    visitChildren("", [&](const std::string&, Slot& slot, size_t i) { slot.get(i)->unfreeze(true); });
  }
}

}  // namespace ostrel::nn
