/*
 * Checks the array class and its type rules on small literal inputs: building from a scalar, a
 * list and a host buffer, conversion to the two 16-bit float types, and the result type for a pair
 * of types. The last two tests loop over tables of expected results. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mlx/mlx.h"

namespace mx = mlx::core;

TEST(Array, ScalarListAndBufferConstruction) {
  mx::array s(2.5f);
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.dtype(), mx::float32);
  EXPECT_FLOAT_EQ(s.item<float>(), 2.5f);

  mx::array l({1, 2, 3});
  EXPECT_EQ(l.dtype(), mx::int32);
  EXPECT_EQ(l.shape(), mx::Shape({3}));
  EXPECT_EQ(l.data<int32_t>()[2], 3);

  mx::array m({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3});
  EXPECT_EQ(m.shape(-1), 3);
  // Strides count elements, not bytes: a step along the first axis skips one row of 3 floats.
  EXPECT_EQ(m.strides(), mx::Strides({3, 1}));
  EXPECT_THROW(m.shape(2), std::invalid_argument);

  std::vector<float> host = {0.5f, -1.5f};
  // The host values are float, so this constructor converts them; 0.5 and -1.5 are exact in
  // bfloat16.
  mx::array h(host.data(), {2}, mx::bfloat16);
  EXPECT_EQ(h.dtype(), mx::bfloat16);
  EXPECT_EQ(h.itemsize(), 2u);
  EXPECT_EQ(h.nbytes(), 4u);
  EXPECT_FLOAT_EQ(static_cast<float>(h.data<mx::bfloat16_t>()[1]), -1.5f);

  EXPECT_THROW(mx::array({1.0f, 2.0f}, {3}), std::invalid_argument);
  EXPECT_THROW(mx::array(host.data(), {-1}), std::invalid_argument);
}

TEST(Array, HalfTypesRoundToNearestEven) {
  struct Case {
    float in;
    float bf16;
    float f16;
  };
  // 65520 is halfway between the largest float16, 65504, and 65536, and that tie goes to infinity.
  // The 5.96e-08 row is 2^-24, the smallest float16 subnormal.
  const Case cases[] = {
      {1.0f, 1.0f, 1.0f},
      // 1 + 2^-8 is halfway between bfloat16 neighbours 1 and 1 + 2^-7: even wins.
      {1.00390625f, 1.0f, 1.00390625f},
      {1.01171875f, 1.015625f, 1.01171875f},
      // 1 + 2^-11 is halfway for float16.
      {1.00048828125f, 1.0f, 1.0f},
      {1.00146484375f, 1.0f, 1.001953125f},
      {65520.0f, 65536.0f, std::numeric_limits<float>::infinity()},
      {5.960464477539063e-08f, 5.960464477539063e-08f, 5.960464477539063e-08f},
      {-0.0f, -0.0f, -0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<float>(mx::bfloat16_t(c.in)), c.bf16) << c.in;
    EXPECT_EQ(static_cast<float>(mx::float16_t(c.in)), c.f16) << c.in;
  }
  // NaN compares unequal to itself, so it can't be a row of the table.
  EXPECT_TRUE(std::isnan(static_cast<float>(mx::bfloat16_t(NAN))));
  EXPECT_TRUE(std::isnan(static_cast<float>(mx::float16_t(NAN))));
}

TEST(Array, PromotionTable) {
  struct Case {
    mx::Dtype a, b, out;
  };
  // float16 has more precision and bfloat16 more range, so neither can hold the other and the pair
  // widens to float32.
  const Case cases[] = {
      {mx::float32, mx::float32, mx::float32},   {mx::bool_, mx::int32, mx::int32},
      {mx::bool_, mx::bfloat16, mx::bfloat16},   {mx::int32, mx::bfloat16, mx::bfloat16},
      {mx::int32, mx::float16, mx::float16},     {mx::float16, mx::bfloat16, mx::float32},
      {mx::bfloat16, mx::float32, mx::float32},  {mx::float16, mx::float32, mx::float32},
      {mx::uint32, mx::int32, mx::int64},        {mx::int32, mx::int64, mx::int64},
      {mx::uint8, mx::uint32, mx::uint32},       {mx::float32, mx::complex64, mx::complex64},
      {mx::int32, mx::complex64, mx::complex64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mx::promote_types(c.a, c.b), c.out) << c.a << " " << c.b;
    EXPECT_EQ(mx::promote_types(c.b, c.a), c.out) << c.b << " " << c.a;
  }
}
