// A fresh engine heap, fresh EO services and an empty container stack for every
// case, and an integrity check of the heap afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hierarchy/kxhier.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/vxstore.h"

class HierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxs_reset();
    vxeo_reset();
    kxHierStk_Clear();
  }
  void TearDown() override {
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
    kxHierStk_Clear();
  }

  // Word k of a record, looked up afresh.
  static int64_t W(int64_t h, int64_t k) { return ib0[DMS_LOCATI(&h) + k]; }
  static void SetW(int64_t h, int64_t k, int64_t v) { ib0[DMS_LOCATI(&h) + k] = v; }
  static int32_t Lo(int64_t w) { return static_cast<int32_t>(static_cast<uint64_t>(w)); }
  static int32_t Hi(int64_t w) { return static_cast<int32_t>(static_cast<uint64_t>(w) >> 32); }

  // A block header of the engine: a heap record whose word 0 the store points at
  // its item; streams carry their origin in word 2 and other end in word 3.
  static int64_t Header(int64_t origin = 0, int64_t other = 0) {
    int64_t n = 8, h = 0, i = 0;
    DMS_ALLOCI(&n, &h, &i);
    SetW(h, 2, origin);
    SetW(h, 3, other);
    return h;
  }

  static int64_t Top() { return kxHier_GetTopCntr(); }

  static int64_t Sub(int64_t parent, const char* name, int64_t owner = 0) {
    int64_t c = 0;
    EXPECT_EQ(kxHier_AddHier(parent, name, owner, &c), 0) << name;
    return c;
  }

  // Adds an item with a new block header; returns the header.
  static int64_t Blk(int64_t cntr, const char* name, int64_t type = 1) {
    int64_t bh = Header();
    EXPECT_EQ(kxHier_AddBlk(cntr, name, type, bh), 0) << name;
    return bh;
  }

  static std::string Name(int64_t h) {
    char b[KXHIER_NAME_BUFFER] = {};
    int64_t code = kxHier_GetName(0, h, b);
    return code == 0 ? std::string(b) : "<" + std::to_string(code) + ">";
  }
};
