/*
 * Exercises a tree of modules through its paths: listing parameters, turning them into a nested
 * form and back, updating, freezing and replacing leaves. Most cases build a Model, whose children
 * sit in a list, a nested Block and a null slot, so one path can cross several registrations.
 * fullUpdate walks the paths a module reports and makes an array for each, which update then puts
 * in place. Later checks compare data pointers rather than numbers, so they tell whether a module
 * holds the very buffer it was given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/nn.h"

namespace mx = mlx::core;
using namespace ostrel::nn;

namespace {

// Counts up from start in row-major order: shape {2, 3} with start 101 gives 101 to 106. An empty
// shape leaves n at 1 and yields a scalar.
mx::array filled(const mx::Shape& shape, float start) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return mx::array(v.begin(), shape, mx::float32);
}

// Has five visible parameters: weight and bias of proj, weight and bias of norm, and scale. The
// freeze test subtracts exactly this number, so adding a parameter here changes that count as well
// as the expected path list.
struct Block : Module {
  std::shared_ptr<Linear> proj = std::make_shared<Linear>(3, 2);
  std::shared_ptr<LayerNorm> norm = std::make_shared<LayerNorm>(2);
  mx::array scale = mx::zeros({2});
  mx::array _cache = mx::zeros({5});  // not a parameter
  Block() {
    registerModule("proj", proj);
    registerModule("norm", norm);
    registerParameter("scale", scale);
    // Registered just like scale, so its absence from the expected paths is a result of how the
    // module treats the name, not of a forgotten call.
    registerParameter("_cache", _cache);
  }
};

// The order of the registerModule calls is the order of the expected paths: layers, then block,
// then embed. Members are built before the constructor body runs, so block and embed already exist
// when they are registered.
struct Model : Module {
  std::vector<std::shared_ptr<UnaryLayer>> layers;
  std::shared_ptr<Block> block = std::make_shared<Block>();
  std::shared_ptr<Embedding> embed = std::make_shared<Embedding>(4, 3);
  std::shared_ptr<Linear> absent;  // an optional child that is not there
  Model() {
    // The false leaves out the bias, so layers.0 contributes a weight alone. The update tests use
    // this as a path that looks plausible but has no slot.
    layers.push_back(std::make_shared<Linear>(3, 3, false));
    // Has no parameters, which makes index 1 a hole between two layers that do.
    layers.push_back(std::make_shared<ReLU>());
    layers.push_back(std::make_shared<Linear>(3, 3));
    registerModule("layers", layers);
    registerModule("block", block);
    registerModule("embed", embed);
    registerModule("absent", absent);
  }
};

std::vector<std::string> keys(const FlatParameters& flat) {
  std::vector<std::string> out;
  for (const auto& [k, v] : flat) out.push_back(k);
  return out;
}

// Every parameter with a distinct fill, in the model's shapes.
FlatParameters fullUpdate(Module& m) {
  FlatParameters out;
  float start = 1;
  for (const auto& [k, v] : m.parameters()) {
    out.emplace_back(k, filled(v.shape(), start));
    // Keeps the value ranges apart as long as no parameter has more than 100 elements. The largest
    // in Model is the embedding with 4 * 3 = 12; the first parameter gets 1 to 9 and the next
    // starts at 101.
    start += 100;
  }
  return out;
}

}  // namespace

// The three listings differ in what they count. Parameters name arrays, leafModules leaves out
// block because it has children, and namedModules puts block before its children. The root, the
// list itself and the null child appear in none of them.
TEST(Module, PathsFollowRegistrationWithListIndicesAndSkipHiddenMembers) {
  Model m;
  EXPECT_EQ(keys(m.parameters()),
            (std::vector<std::string>{"layers.0.weight", "layers.2.weight", "layers.2.bias", "block.proj.weight",
                                      "block.proj.bias", "block.norm.weight", "block.norm.bias", "block.scale",
                                      "embed.weight"}));
  EXPECT_EQ(m.parameters()[0].second.shape(), (mx::Shape{3, 3}));

  std::vector<std::string> leaves;
  for (const auto& [path, mod] : m.leafModules()) leaves.push_back(path + ":" + mod->typeName());
  EXPECT_EQ(leaves, (std::vector<std::string>{"layers.0:Linear", "layers.1:ReLU", "layers.2:Linear",
                                              "block.proj:Linear", "block.norm:LayerNorm", "embed:Embedding"}));
  std::vector<std::string> all;
  for (const auto& [path, mod] : m.namedModules()) all.push_back(path);
  EXPECT_EQ(all, (std::vector<std::string>{"layers.0", "layers.1", "layers.2", "block", "block.proj",
                                           "block.norm", "embed"}));
  EXPECT_EQ(m.block->typeName(), "Block");
}

TEST(Module, FlattenUnflattenRoundTripKeepsListsAndHoles) {
  Model m;
  // Also swaps the lazily built initial arrays for ones whose data is already in memory, which the
  // data() calls below need.
  m.update(fullUpdate(m));
  ParameterTree tree = m.nestedParameters();
  ASSERT_EQ(tree.kind(), ParameterTree::Kind::map);
  const ParameterTree& layers = tree.entries().at("layers");
  ASSERT_EQ(layers.kind(), ParameterTree::Kind::list);
  ASSERT_EQ(layers.items().size(), 3u);
  EXPECT_TRUE(layers.items()[1].empty());  // the ReLU keeps its index
  EXPECT_EQ(layers.items()[2].entries().at("bias").value().shape(), (mx::Shape{3}));

  // Rebuilding from the nested form puts every array back at its path.
  Model other;
  other.update(tree);
  auto a = m.parameters();
  auto b = other.parameters();
  ASSERT_EQ(keys(a), keys(b));
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal pointers mean that both models share one buffer, so the arrays went through the tree
    // without being copied. Comparing by index works because keys(a) and keys(b) were just found
    // equal.
    EXPECT_EQ(a[i].second.data<float>(), b[i].second.data<float>()) << a[i].first;
  }

  FlatParameters flat = tree.flatten();
  // Registration order puts layers first, while the flattened tree need not, so both sides are
  // sorted before comparison. This must come after the loop above, which relies on a and b having
  // the same order.
  std::sort(a.begin(), a.end(), [](auto& x, auto& y) { return x.first < y.first; });
  std::sort(flat.begin(), flat.end(), [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(keys(flat), keys(a));
}

TEST(ParameterTree, NumericComponentsBecomeListsOnlyWhenAllAreIndices) {
  mx::array x = mx::zeros({1});
  ParameterTree t =
      ParameterTree::unflatten({{"a.1.w", x}, {"b.01", x}, {"b.2", x}, {"c.7", x}, {".d", x}, {"e.", x}});
  EXPECT_EQ(t.entries().at("a").kind(), ParameterTree::Kind::list);
  // Only index 1 was given, so the list has two items with a hole at 0. Flattening drops the hole
  // again and returns just "a.1.w".
  EXPECT_EQ(t.entries().at("a").items().size(), 2u);
  EXPECT_EQ(t.entries().at("b").kind(), ParameterTree::Kind::map);  // "01" is no index
  // Malformed keys come back as they were, never as another key.
  EXPECT_EQ(keys(t.flatten()), (std::vector<std::string>{".d", "a.1.w", "b.01", "b.2", "c.7", "e."}));

  // A huge index stays a map instead of allocating a huge list.
  ParameterTree big = ParameterTree::unflatten({{"layers.999999.w", x}});
  EXPECT_EQ(big.entries().at("layers").kind(), ParameterTree::Kind::map);
  EXPECT_EQ(keys(big.flatten()), (std::vector<std::string>{"layers.999999.w"}));

  // A key that is both a value and a prefix is rejected, naming both keys.
  for (auto flat : {FlatParameters{{"a", x}, {"a.b", x}}, FlatParameters{{"a.b", x}, {"a", x}}}) {
    try {
      ParameterTree::unflatten(flat);
      FAIL();
    } catch (const std::invalid_argument& e) {
      // The quotes belong to the search: 'a' with both quotes does not occur inside 'a.b', so this
      // check cannot be met by the other key alone.
      EXPECT_NE(std::string(e.what()).find("'a'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("'a.b'"), std::string::npos) << e.what();
    }
  }
}

TEST(Module, VerifiedUpdateNamesTheOffendingKeyAndChangesNothing) {
  // One defect applied to an otherwise complete update, with the error it must raise. The key is
  // checked both as a field of the error and in quotes in its message; inMessage lists further
  // text, such as the two shapes.
  struct Case {
    std::string name;
    std::function<void(FlatParameters&)> edit;
    UpdateError::Kind kind;
    std::string key;
    std::vector<std::string> inMessage;
  };
  std::vector<Case> cases = {
      {"unknown key", [](FlatParameters& p) { p.emplace_back("block.proj.extra", mx::zeros({1})); },
       UpdateError::Kind::unusedKey, "block.proj.extra", {}},
      {"hidden member", [](FlatParameters& p) { p.emplace_back("block._cache", mx::zeros({5})); },
       UpdateError::Kind::unusedKey, "block._cache", {}},
      {"bias of a layer without one", [](FlatParameters& p) { p.emplace_back("layers.0.bias", mx::zeros({3})); },
       UpdateError::Kind::unusedKey, "layers.0.bias", {}},
      {"missing key",
       [](FlatParameters& p) {
         p.erase(std::remove_if(p.begin(), p.end(), [](auto& kv) { return kv.first == "block.norm.bias"; }),
                 p.end());
       },
       UpdateError::Kind::unsetKey, "block.norm.bias", {}},
      {"wrong shape",
       [](FlatParameters& p) {
         // Both shapes hold 6 elements, so a comparison of sizes alone would let this through.
         for (auto& kv : p) {
           if (kv.first == "block.proj.weight") kv.second = mx::zeros({3, 2});
         }
       },
       UpdateError::Kind::shapeMismatch, "block.proj.weight", {"[2, 3]", "[3, 2]"}},
  };
  for (const auto& c : cases) {
    Model m;
    FlatParameters good = fullUpdate(m);
    m.update(good);
    FlatParameters bad = fullUpdate(m);
    // Fresh arrays of the right shapes, so that a partly applied update would show up as a changed
    // data pointer below.
    for (auto& kv : bad) kv.second = mx::ones(kv.second.shape());
    c.edit(bad);
    try {
      m.update(bad, Verify::all);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.key(), c.key) << c.name;
      std::string what = e.what();
      EXPECT_NE(what.find("'" + c.key + "'"), std::string::npos) << c.name << ": " << what;
      for (const auto& s : c.inMessage) EXPECT_NE(what.find(s), std::string::npos) << c.name << ": " << what;
    }
    // Nothing was applied.
    auto now = m.parameters();
    // fullUpdate built good by walking m.parameters(), so index i means the same parameter in both
    // lists.
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].second.data<float>(), good[i].second.data<float>()) << c.name << " " << now[i].first;
    }
  }
}

TEST(Module, UnverifiedUpdateIgnoresUnknownKeysAndTakesAnyShape) {
  Model m;
  mx::array w = mx::ones({3, 2}, mx::bfloat16);
  // Three things full verification would refuse: a {3, 2} array for a {2, 3} slot, a path that
  // leads nowhere, and a bias for a layer built without one. The remaining parameters are not
  // mentioned at all, which is accepted too.
  m.update({{"block.proj.weight", w}, {"nothing.here", mx::zeros({1})}, {"layers.0.bias", mx::zeros({3})}},
           Verify::none);
  EXPECT_EQ(m.block->proj->weight.shape(), (mx::Shape{3, 2}));
  EXPECT_EQ(m.block->proj->weight.dtype(), mx::bfloat16);
  // The list holds UnaryLayer pointers, so the cast is needed to reach the bias member.
  auto* first = dynamic_cast<Linear*>(m.layers[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->bias.has_value());
}

TEST(Module, TrainingFlagAndFreezeCoverTheWholeTree) {
  Model m;
  EXPECT_TRUE(m.training());
  EXPECT_TRUE(m.block->norm->training());
  m.train(false);
  EXPECT_FALSE(m.training());
  EXPECT_FALSE(m.layers[1]->training());
  EXPECT_FALSE(m.block->norm->training());
  m.train(true);
  EXPECT_TRUE(m.embed->training());

  EXPECT_EQ(m.trainableParameters().size(), m.parameters().size());
  m.block->freeze();
  // Freezing block removes its five parameters and leaves 9 - 5 = 4.
  EXPECT_EQ(m.trainableParameters().size(), m.parameters().size() - 5);
  m.freeze();
  EXPECT_TRUE(m.trainableParameters().empty());
  // Also lifts the freeze that was set on block directly, so the full count returns.
  m.unfreeze();
  EXPECT_EQ(m.trainableParameters().size(), m.parameters().size());
  // Running statistics are never trainable.
  BatchNorm bn(4);
  EXPECT_EQ(keys(bn.trainableParameters()), (std::vector<std::string>{"weight", "bias"}));
  // The two statistics still count as parameters, 4 against 2 trainable ones, although nothing was
  // frozen.
  EXPECT_EQ(bn.parameters().size(), 4u);
}

TEST(Module, ReplacementMustFitTheSlotAndFailureUndoesEverything) {
  Model m;
  // These copies keep the old layers alive, so a new layer cannot land at the same address and
  // pass for the old one.
  auto oldProj = m.block->proj;
  auto oldFirst = m.layers[0];
  // "layers" takes any UnaryLayer, "block.proj" only a Linear: replacing
  // the latter by a ReLU must fail and leave "layers.0" as it was.
  EXPECT_THROW(m.replaceLeaves([](const std::string& path, const ModulePtr&) -> ModulePtr {
    if (path == "layers.0" || path == "block.proj") return std::make_shared<ReLU>();
    // A null result means that the leaf stays, and it is not counted.
    return nullptr;
  }),
               std::invalid_argument);
  EXPECT_EQ(m.block->proj, oldProj);
  EXPECT_EQ(m.layers[0], oldFirst);

  size_t n = m.replaceLeaves([](const std::string& path, const ModulePtr&) -> ModulePtr {
    return path == "layers.0" ? std::make_shared<GELU>() : nullptr;
  });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(m.layers[0]->typeName(), "GELU");
  // GELU brings no parameters, so the weight of layers.0 is gone and the listing now starts at the
  // next layer that has one.
  EXPECT_EQ(m.parameters().front().first, "layers.2.weight");
}
