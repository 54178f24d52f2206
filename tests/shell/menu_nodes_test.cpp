// The shapes pages may give their menus: a submenu that would come to hold
// itself is refused, nesting, the entries a menu shows and the bytes they
// hold are bounded, an item's text and picture are shared by its places,
// look-ups end, and menus that nobody holds are freed.

#include "shell/menu_nodes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/memory_probe.hpp"

namespace velmora::shell {
namespace {

using Node = std::shared_ptr<MenuNode>;

Node node(std::string kind, std::string id) {
  auto made = std::make_shared<MenuNode>();
  made->kind = std::move(kind);
  made->id = std::move(id);
  return made;
}

Result<void> append(const Node& menu, const std::vector<Node>& items) {
  return insert_items(menu, menu->items.size(), items);
}

// bar > a > b, with the plain item "leaf" in b.
struct Chain {
  Node bar = node("Menu", "bar");
  Node a = node("Submenu", "a");
  Node b = node("Submenu", "b");
  Node leaf = node("MenuItem", "leaf");
  Chain() {
    EXPECT_TRUE(append(b, {leaf}));
    EXPECT_TRUE(append(a, {b}));
    EXPECT_TRUE(append(bar, {a}));
  }
};

TEST(MenuNodes, ASubmenuThatWouldHoldItselfIsRefusedAndNothingChanges) {
  struct Case {
    std::string name;
    Node Chain::*into;
    std::vector<Node Chain::*> added;
    std::string error;
  };
  const std::vector<Case> cases{
      {"itself", &Chain::b, {&Chain::b}, "a menu cannot hold itself: \"b\" cannot be placed in \"b\""},
      {"its parent",
       &Chain::b,
       {&Chain::a},
       "a menu cannot hold itself: \"a\" cannot be placed in \"b\", which it holds"},
      {"its grandparent",
       &Chain::b,
       {&Chain::bar},
       "a menu cannot hold itself: \"bar\" cannot be placed in \"b\", which it holds"},
      {"after a good item",
       &Chain::a,
       {&Chain::leaf, &Chain::a},
       "a menu cannot hold itself: \"a\" cannot be placed in \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    std::vector<Node> added;
    for (auto member : c.added) added.push_back(chain.*member);
    auto placed = insert_items(chain.*(c.into), 0, added);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), c.error);
    EXPECT_EQ(chain.b->items, std::vector<Node>{chain.leaf});
    EXPECT_EQ(chain.a->items, std::vector<Node>{chain.b});
    EXPECT_EQ(chain.leaf->parents, std::vector<MenuNode*>{chain.b.get()});
    EXPECT_EQ(chain.a->parents, std::vector<MenuNode*>{chain.bar.get()});
    // A look-up of an id that is nowhere ends, from every level.
    EXPECT_EQ(find_by_id(*chain.bar, "nothing"), nullptr);
    EXPECT_EQ(find_by_id(*chain.b, "nothing"), nullptr);
    EXPECT_EQ(find_by_id(*chain.bar, "leaf"), chain.leaf);
  }
}

TEST(MenuNodes, OneSubmenuInSeveralPlacesIsShownInEachAndTakenOutOnce) {
  Chain chain;
  auto other = node("Submenu", "other");
  ASSERT_TRUE(append(chain.bar, {chain.b, other}));
  ASSERT_TRUE(append(other, {chain.b, chain.b}));
  const auto shown = entries_of(*chain.bar);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].children[0].children[0].id, "leaf");
  EXPECT_EQ(shown[1].children[0].id, "leaf");
  EXPECT_EQ(shown[2].children.size(), 2u);
  EXPECT_EQ(chain.b->parents.size(), 4u);

  // Taken out of "other" everywhere and of "bar" by position: "b" no longer
  // holds anything above it, so "bar"'s submenu "a" may now go into it.
  remove_item(*other, chain.b);
  EXPECT_EQ(remove_item_at(*chain.bar, 1), chain.b);
  EXPECT_EQ(chain.b->parents, std::vector<MenuNode*>{chain.a.get()});
  remove_item(*chain.a, chain.b);
  EXPECT_TRUE(chain.b->parents.empty());
  EXPECT_TRUE(append(chain.b, {chain.a}));
}

TEST(MenuNodes, MenusNobodyHoldsAreFreedAfterARefusedCycle) {
  std::weak_ptr<MenuNode> a_left;
  std::weak_ptr<MenuNode> b_left;
  {
    Chain chain;
    a_left = chain.a;
    b_left = chain.b;
    EXPECT_FALSE(append(chain.b, {chain.b}));
    EXPECT_FALSE(append(chain.b, {chain.a}));
  }
  EXPECT_TRUE(a_left.expired());
  EXPECT_TRUE(b_left.expired());

  // An item outlives the menu that held it and forgets it.
  auto item = node("MenuItem", "kept");
  {
    auto menu = node("Menu", "gone");
    ASSERT_TRUE(append(menu, {item}));
  }
  EXPECT_TRUE(item->parents.empty());
}

// A chain of `levels` submenus, `top` holding the next one down; built from
// the top down or from the bottom up.
std::vector<Node> chain_of(std::size_t levels) {
  std::vector<Node> out;
  for (std::size_t i = 0; i < levels; ++i) out.push_back(node("Submenu", "s" + std::to_string(i)));
  return out;
}

TEST(MenuNodes, NestingIsBoundedWhicheverWayTheChainIsBuilt) {
  {
    auto levels = chain_of(kMaxMenuLevels + 1);
    for (std::size_t i = 0; i + 2 < levels.size(); ++i) ASSERT_TRUE(append(levels[i], {levels[i + 1]})) << i;
    auto deeper = append(levels[kMaxMenuLevels - 1], {levels[kMaxMenuLevels]});
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), "menus may nest at most 32 levels deep");
    EXPECT_TRUE(levels[kMaxMenuLevels - 1]->items.empty());
    EXPECT_TRUE(levels[kMaxMenuLevels]->parents.empty());
    // The deepest legal chain is shown whole.
    std::size_t depth = 1;
    for (auto shown = entries_of(*levels[0]); !shown.empty(); shown = shown[0].children) ++depth;
    EXPECT_EQ(depth, kMaxMenuLevels);
  }
  {
    auto levels = chain_of(kMaxMenuLevels + 1);
    for (std::size_t i = levels.size() - 2; i > 0; --i) ASSERT_TRUE(append(levels[i], {levels[i + 1]})) << i;
    EXPECT_FALSE(append(levels[0], {levels[1]}));
  }
}

TEST(MenuNodes, TheEntriesAMenuShowsAreBoundedWhenSubmenusAreSharedOverAndOver) {
  // Each submenu holds the one below it twice, so the entries shown double
  // with every level while the nodes grow by one.
  std::vector<Node> levels{node("Submenu", "s0")};
  ASSERT_TRUE(append(levels[0], {node("MenuItem", "x")}));
  std::size_t shown = 1;
  Result<void> placed = ok();
  while (placed && levels.size() < kMaxMenuLevels) {
    levels.push_back(node("Submenu", "s" + std::to_string(levels.size())));
    placed = append(levels.back(), {levels[levels.size() - 2], levels[levels.size() - 2]});
    if (placed) shown = 2 * (shown + 1);
  }
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(),
            "a menu may hold at most 10000 entries, counting those of its submenus wherever they appear");
  EXPECT_LE(shown, kMaxMenuEntries);
  EXPECT_GT(2 * (shown + 1), kMaxMenuEntries);
  EXPECT_TRUE(levels.back()->items.empty());
  EXPECT_EQ(find_by_id(*levels[levels.size() - 2], "nothing"), nullptr);
}

TEST(MenuNodes, OneItemShownInMorePlacesTakesNoMoreMemoryForItsTextAndPicture) {
  // A picture far above menu size (4 MiB of pixels: a copy in each of 100
  // places would pass the cap), and a text that a menu may show a hundred
  // times within its bytes.
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::optional picture(webview::RgbaImage{std::vector<std::uint8_t>(1024 * 1024 * 4, 200), 1024, 1024});
  const auto text = std::make_shared<const std::string>(128 * 1024, 'x');
  const auto shown_in = [&](std::size_t places) {
    return velmora::testing::run_with_address_headroom(256 * kMiB, [&]() -> std::string {
      auto item = node("Icon", "i");
      auto menu = node("Menu", "bar");
      if (!set_shown(*item, &MenuNode::icon, item_icon(picture)) || !set_shown(*item, &MenuNode::text, text))
        return "refused";
      if (auto placed = append(menu, std::vector<Node>(places, item)); !placed) return placed.error();
      const auto entries = entries_of(*menu);
      return std::to_string(entries.size()) + " " + std::to_string(item->icon->width);
    });
  };
  const auto few = shown_in(10);
  const auto many = shown_in(100);
  ASSERT_TRUE(few.finished);
  ASSERT_TRUE(many.finished);
  // Scaled to the menu icon size once, when it was set.
  EXPECT_EQ(few.text, "10 16");
  EXPECT_EQ(many.text, "100 16");
  EXPECT_LT(many.peak_rise, few.peak_rise + 2 * kMiB) << few.peak_rise << " " << many.peak_rise;
}

// The chain with "a" in the bar twice, so that "b" and "leaf" have two
// places each, and a text on "leaf" that brings the bytes the bar holds to
// 6 below the bound; the free item "other" is in no menu.
struct NearlyFull : Chain {
  Node other = node("MenuItem", "other");
  NearlyFull() {
    // Each place of "a" and "b" holds its id (1 byte), each of "leaf" its
    // id (4) and its text.
    EXPECT_TRUE(append(bar, {a}));
    EXPECT_TRUE(set_shown(*leaf, &MenuNode::text, std::make_shared<const std::string>(kMaxMenuBytes / 2 - 9, 'x')));
  }
};

TEST(MenuNodes, TheBytesAMenuHoldsAreBoundedCountingEveryPlaceOfAnItem) {
  const auto longer = [](std::size_t more) {
    return std::make_shared<const std::string>(kMaxMenuBytes / 2 - 9 + more, 'x');
  };
  struct Case {
    std::string name;
    std::function<Result<void>(NearlyFull&)> change;
    bool fits;
  };
  const std::vector<Case> cases{
      {"three bytes more text, in two places",
       [&](NearlyFull& m) { return set_shown(*m.leaf, &MenuNode::text, longer(3)); }, true},
      {"four bytes more text, in two places",
       [&](NearlyFull& m) { return set_shown(*m.leaf, &MenuNode::text, longer(4)); }, false},
      {"an accelerator",
       [](NearlyFull& m) { return set_shown(*m.leaf, &MenuNode::accelerator, std::string("Ctrl+Q")); }, false},
      {"a picture",
       [](NearlyFull& m) {
         return set_shown(*m.leaf, &MenuNode::icon, item_icon(webview::RgbaImage{{1, 2, 3, 4}, 1, 1}));
       },
       false},
      {"another place", [](NearlyFull& m) { return append(m.bar, {m.leaf}); }, false},
      {"an item in the shared submenu", [](NearlyFull& m) { return append(m.b, {node("MenuItem", "abcd")}); }, false},
      {"an item of three bytes", [](NearlyFull& m) { return append(m.b, {node("MenuItem", "abc")}); }, true},
      {"much text on an item in no menu",
       [](NearlyFull& m) {
         return set_shown(*m.other, &MenuNode::text, std::make_shared<const std::string>(kMaxMenuBytes, 'x'));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NearlyFull menus;
    const auto before = entries_of(*menus.bar);
    const auto changed = c.change(menus);
    EXPECT_EQ(bool(changed), c.fits);
    if (c.fits) continue;
    EXPECT_EQ(changed.error(),
              "a menu may hold at most 16 MiB of text and icons in its entries, counting those of its submenus "
              "wherever they appear");
    EXPECT_EQ(entries_of(*menus.bar), before);
  }
}

}  // namespace
}  // namespace velmora::shell
