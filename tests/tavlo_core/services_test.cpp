// check_optional_packages, cosine and the ImportError kind.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/math.hpp"
#include "tavlo_core/packages.hpp"

// Registering a name twice is harmless. check_optional_packages throws only when a listed name is
// unregistered, and an empty list never throws.
TEST(OptionalPackages, RegisteredComponentsPassMissingOnesAreNamed) {
  tavlo_core::register_component("alpha");
  tavlo_core::register_component("alpha");  // idempotent
  tavlo_core::register_component("beta");
  EXPECT_TRUE(tavlo_core::has_component("alpha"));
  EXPECT_FALSE(tavlo_core::has_component("gamma"));
  EXPECT_NO_THROW(tavlo_core::check_optional_packages({"alpha", "beta"}, "ab"));
  EXPECT_NO_THROW(tavlo_core::check_optional_packages({}, "none"));

  try {
    // The message lists each missing name once, in first-seen order: gamma, delta. The registered
    // alpha and the repeated gamma are left out. With no switch given, 'google-vertex' becomes
    // TAVLO_WITH_GOOGLE_VERTEX.
    tavlo_core::check_optional_packages({"gamma", "alpha", "delta", "gamma"}, "google-vertex");
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::ImportError& e) {
    EXPECT_STREQ(e.what(),
                 "Missing optional packages: gamma, delta. Install them with the 'google-vertex' "
                 "extra (build with TAVLO_WITH_GOOGLE_VERTEX=ON).");
    // Not a runtime error: a RuntimeError handler does not take it.
    EXPECT_EQ(dynamic_cast<const tavlo_core::RuntimeError*>(&e), nullptr);
    // exception_type_name gives the kind name of the exception being handled.
    EXPECT_EQ(tavlo_core::exception_type_name(std::current_exception()), "ImportError");
  }
  // A switch shared by several packages is named as given.
  try {
    // An explicit third argument replaces the switch derived from the extra's name.
    tavlo_core::check_optional_packages({"lightrag-hku"}, "kg", "TAVLO_WITH_PYTHON_FRAMEWORKS");
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::ImportError& e) {
    EXPECT_STREQ(e.what(),
                 "Missing optional packages: lightrag-hku. Install them with the 'kg' "
                 "extra (build with TAVLO_WITH_PYTHON_FRAMEWORKS=ON).");
  }
}

TEST(Cosine, OneSimilarityPerVectorInOrder) {
  const std::vector<double> q{1.0, 0.0};
  const std::vector<std::vector<double>> vs{
      {2.0, 0.0}, {0.0, 3.0}, {-1.0, 0.0}, {1.0, 1.0}, {0.0, 0.0}};
  // One result per vector, in input order.
  auto s = tavlo_core::cosine(q, vs);
  ASSERT_EQ(s.size(), vs.size());
  EXPECT_DOUBLE_EQ(s[0], 1.0);
  EXPECT_DOUBLE_EQ(s[1], 0.0);
  EXPECT_DOUBLE_EQ(s[2], -1.0);
  // [1,1] against [1,0] gives 1 / (1 × √2) = √0.5 ≈ 0.7071.
  EXPECT_NEAR(s[3], std::sqrt(0.5), 1e-15);
  EXPECT_EQ(s[4], 0.0);  // zero vector: 0.0 by definition, never NaN

  // A zero query vector also gives 0.0 rather than dividing by zero.
  EXPECT_EQ(tavlo_core::cosine({0.0, 0.0}, {{1.0, 2.0}}), std::vector<double>{0.0});
  EXPECT_TRUE(tavlo_core::cosine(q, {}).empty());
  // The second vector's length (3) differs from the query's (2), so ValueError is thrown.
  EXPECT_THROW(tavlo_core::cosine(q, {{1.0, 0.0}, {1.0, 0.0, 0.0}}), tavlo_core::ValueError);
}
