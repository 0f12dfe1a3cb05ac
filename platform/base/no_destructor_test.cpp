/*
 * Covers how the wrapper forwards constructor arguments, keeps one object across calls and leaves
 * that object's destructor unrun.
 */
#include "platform/base/no_destructor.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

// Nothing to run at exit, whatever the object holds.
static_assert(std::is_trivially_destructible_v<base::NoDestructor<std::string>>);

struct Counted {
  explicit Counted(int* destroyed, std::string text) : destroyed(destroyed), text(std::move(text)) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
  std::string text;
};

TEST(NoDestructor, BuildsFromTheArgumentsAndNeverDestroys) {
  int destroyed = 0;
  {
    base::NoDestructor<Counted> c(&destroyed, "kept");
    EXPECT_EQ("kept", c->text);
    EXPECT_EQ(&destroyed, (*c).destroyed);
  }
  // The wrapper's scope has ended; had ~Counted run with it, this would be 1.
  EXPECT_EQ(0, destroyed);
}

TEST(NoDestructor, AFunctionStaticIsBuiltOnceAndKeepsItsChanges) {
  auto list = []() -> std::vector<int>& {
    // Parentheses pick the vector's count-and-value constructor, so it starts as {7, 7} and the
    // push_back runs on that same object.
    static base::NoDestructor<std::vector<int>> v(2, 7);
    return *v;
  };
  list().push_back(8);
  EXPECT_EQ((std::vector<int>{7, 7, 8}), list());
  EXPECT_EQ(&list(), &list());
}

TEST(NoDestructor, AConstObjectIsReadThroughItsConstAccessors) {
  static const base::NoDestructor<std::string> root(3, 'r');
  EXPECT_EQ("rrr", *root);
  EXPECT_EQ(3u, root->size());
  EXPECT_EQ(root.get(), &*root);
}

}  // namespace
