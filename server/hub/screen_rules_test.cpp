/*
 * Exercises the share rules directly on ScreenState, Share and the limit functions, with no hub or
 * engine behind them. State that would take long to reach, such as an id counter about to wrap, is
 * simply written into the fields.
 */
#include <gtest/gtest.h>

#include "hub/screens.hpp"

namespace vorlane::hub {
namespace {

TEST(ScreenRules, IdsSkipZeroAndSharesInUse) {
  ScreenState st;
  // Two below the wrap, so one call has to pass a used id, zero and another used id.
  st.last = 4294967294u;
  st.shares[4294967295u] = std::make_shared<Share>();
  st.shares[1] = std::make_shared<Share>();
  EXPECT_EQ(st.nextID(), 2u);  // 4294967295 in use, 0 never, 1 in use
  EXPECT_EQ(st.nextID(), 3u);
}

TEST(ScreenRules, ViewersStaySortedAndCounted) {
  Share share;
  EXPECT_TRUE(share.setViewer(7, true));
  EXPECT_TRUE(share.setViewer(3, true));
  EXPECT_FALSE(share.setViewer(7, true));
  // Removing someone who is not watching changes nothing, just like adding a viewer twice.
  EXPECT_FALSE(share.setViewer(9, false));
  EXPECT_EQ(share.viewers, (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(share.src.Viewers, 2);
  EXPECT_TRUE(share.setViewer(3, false));
  EXPECT_EQ(share.src.Viewers, 1);
}

TEST(ScreenRules, Limits) {
  // The last three values lie outside 1 to 16 and fall back to 16, as does 0.
  for (auto [configured, want] : {std::pair<std::int64_t, std::int64_t>{0, 16}, {1, 1}, {16, 16},
                                  {17, 16}, {100, 16}, {-3, 16}}) {
    EXPECT_EQ(maxScreenSources(configured), want) << configured;
  }
  struct Case {
    std::int64_t w, h, fps;
    std::string want;  // "" = accepted
  } cases[] = {
      {1920, 1080, 30, ""},
      {2, 8192, 360, ""},
      {1, 1080, 30, "size must be 2..8192 pixels per side"},
      {1920, 8193, 30, "size must be 2..8192 pixels per side"},
      {1920, 1080, 0, "frame rate must be 1..360"},
      {1920, 1080, 361, "frame rate must be 1..360"},
      {0, 0, 0, "size must be 2..8192 pixels per side"},  // size is checked first
  };
  for (const auto& c : cases) {
    auto e = validScreenSize(c.w, c.h, c.fps);
    EXPECT_EQ(e ? e->Message : "", c.want) << c.w << "x" << c.h << "@" << c.fps;
    if (e) {
      EXPECT_EQ(e->Code, "invalid");
    }
  }
}

TEST(ScreenRules, WatchLists) {
  EXPECT_EQ(watchList({5, 3, 3, 0}).value(), (std::vector<std::uint32_t>{0, 3, 5}));
  // 128 copies are the most that may be sent, and they count as one distinct share.
  std::vector<std::uint32_t> many(128, 4);
  EXPECT_EQ(watchList(many).value(), std::vector<std::uint32_t>{4});
  many.push_back(4);  // 129 sent
  EXPECT_EQ(watchList(many).error().Message, "at most 32 shares");
  std::vector<std::uint32_t> distinct;
  // 33 distinct ids pass the limit on ids sent but exceed the one on shares watched.
  for (std::uint32_t i = 1; i <= 33; ++i) distinct.push_back(i);
  EXPECT_EQ(watchList(distinct).error().Message, "at most 32 shares");
  distinct.pop_back();
  EXPECT_EQ(watchList(distinct)->size(), 32u);
}

}  // namespace
}  // namespace vorlane::hub
