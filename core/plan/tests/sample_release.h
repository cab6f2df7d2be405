// A small release whose fetch sequence shows every sharing rule, for the plan tests.
//
//   file 0 "a.bin"  150 bytes  B0[0,100) B1[0,50)        class-A (two extents)
//   file 1 "b.bin"   50 bytes  B1[50,100)                class-B, shares B1's position with a.bin
//   file 2 "c.bin"  200 bytes  B2 whole, B0 whole        class-A; B0 again after B2: a new position
//   file 3 "d.bin"   50 bytes  B3 whole                  class-B, its hash is B3's key
//   file 4 "e.txt"    0 bytes  no extents
//
// Positions: p0 B0, p1 B1, p2 B2, p3 B0, p4 B3 (stored 50, 60, 70, 50, 20 bytes); file starts p0, p2, p4; every
// file is in the core group, so core_end is 5. No stages.
#pragma once

#include "format/manifest.h"
#include "testing/manifest_fixture.h"

namespace vx::core::plan::test {

inline format::Manifest sample_release() {
  testing::ManifestBuilder builder;
  const std::uint32_t b0 = builder.add_made_up_blob(100, 50);
  const std::uint32_t b1 = builder.add_made_up_blob(100, 60);
  const std::uint32_t b2 = builder.add_made_up_blob(100, 70);
  const std::uint32_t b3 = builder.add_made_up_blob(50, 20);
  builder.add_file("a.bin", 150, testing::ManifestBuilder::made_up_key(7, 0), {{b0, 0, 100}, {b1, 0, 50}});
  builder.add_file("b.bin", 50, testing::ManifestBuilder::made_up_key(7, 1), {{b1, 50, 50}});
  builder.add_file("c.bin", 200, testing::ManifestBuilder::made_up_key(7, 2), {{b2, 0, 100}, {b0, 0, 100}});
  builder.add_file("d.bin", 50, builder.blobs()[b3].key, {{b3, 0, 50}});
  builder.add_file("e.txt", 0, format::blake3({}), {});
  format::Manifest manifest = builder.build();
  manifest.stages.clear();
  return manifest;
}

}  // namespace vx::core::plan::test
