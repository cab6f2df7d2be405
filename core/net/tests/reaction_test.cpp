/*
 * Checks the two functions that turn a rejected HTTP answer into the next move of a fetch.
 * react_to_answer maps a RejectedAnswer (response class, object kind, status, whether a range was
 * asked, Retry-After, back-off and path) to a Reaction. retry_step decides, from the failure
 * count, whether to park and which route and mirror to use next. Each case lists its inputs and
 * every expected field, and the outcome is compared only when the step is end. block_name is
 * checked for three block kinds.
 */
#include "core/net/reaction.h"

#include <gtest/gtest.h>

namespace vx::core::net {
namespace {

using Step = Reaction::Step;

// For the blocking classes (challenge, forbidden, proxy sign-in, interception), a pointer request
// ends as refused with a readable detail. A blob or manifest request waits instead, with no detail
// and wait_ms 0, but still reports the block kind.
TEST(ReactionTest, EveryRejectedClassHasItsAction) {
  struct Case {
    const char* why;
    ResponseClass klass;
    std::uint8_t kind;
    std::int32_t status;
    // Splits the range anomaly: a bad 206 after a range request restarts from zero, while one with
    // no range asked ends as corrupt.
    bool range_asked;
    // -1 means no Retry-After. 0 is a present value, yet both 429 cases wait the 350 ms back-off.
    std::int64_t retry_after_ms;
    // expected
    Step step;
    FetchOutcome outcome;
    const char* detail;
    std::int64_t wait_ms;
    BlockKind block;
    bool busy;
    bool stall;
    bool corrupt;
  };
  const auto refused = FetchOutcome::refused;
  const auto none = FetchOutcome::cancelled;  // not read when the step is not "end"
  // Server errors retry with busy and stall set and a detail of "HTTP " plus the status. A 9000 ms
  // Retry-After becomes wait_ms; with none, wait_ms is 0. The 404 detail names the path.
  const Case cases[] = {
      {"challenge refuses a pointer", ResponseClass::challenge, k_kind_pointer, 403, false, -1, Step::end, refused,
       "blocked by a security check", 0, BlockKind::blocked, false, false, false},
      {"challenge holds a blob", ResponseClass::challenge, k_kind_blob, 200, false, -1, Step::wait, none, "", 0,
       BlockKind::blocked, false, false, false},
      {"forbidden refuses a pointer", ResponseClass::forbidden, k_kind_pointer, 403, false, -1, Step::end, refused,
       "blocked by a security check", 0, BlockKind::blocked, false, false, false},
      {"forbidden holds a manifest", ResponseClass::forbidden, k_kind_manifest, 403, false, -1, Step::wait, none, "", 0,
       BlockKind::blocked, false, false, false},
      {"proxy sign-in refuses a pointer", ResponseClass::proxy_auth, k_kind_pointer, 407, false, -1, Step::end, refused,
       "proxy requires sign-in", 0, BlockKind::proxy_auth, false, false, false},
      {"proxy sign-in holds a blob", ResponseClass::proxy_auth, k_kind_blob, 407, false, -1, Step::wait, none, "", 0,
       BlockKind::proxy_auth, false, false, false},
      {"interception refuses a pointer", ResponseClass::interception, k_kind_pointer, 302, false, -1, Step::end,
       refused, "a network device intercepted the request", 0, BlockKind::intercepted, false, false, false},
      {"interception holds a blob", ResponseClass::interception, k_kind_blob, 200, false, -1, Step::wait, none, "", 0,
       BlockKind::intercepted, false, false, false},
      {"429 waits its Retry-After", ResponseClass::rate_limited, k_kind_blob, 429, false, 7000, Step::wait, none, "",
       7000, BlockKind::none, true, false, false},
      {"429 with Retry-After 0 still waits the back-off", ResponseClass::rate_limited, k_kind_blob, 429, false, 0,
       Step::wait, none, "", 350, BlockKind::none, true, false, false},
      {"429 without Retry-After waits the back-off", ResponseClass::rate_limited, k_kind_pointer, 429, false, -1,
       Step::wait, none, "", 350, BlockKind::none, true, false, false},
      {"503 retries no sooner than Retry-After", ResponseClass::server_error, k_kind_blob, 503, false, 9000,
       Step::retry, none, "HTTP 503", 9000, BlockKind::none, true, true, false},
      {"500 without Retry-After retries on the back-off", ResponseClass::server_error, k_kind_blob, 500, false, -1,
       Step::retry, none, "HTTP 500", 0, BlockKind::none, true, true, false},
      {"404 ends the request", ResponseClass::not_found, k_kind_blob, 404, false, -1, Step::end,
       FetchOutcome::not_found, "HTTP 404 for c/ab/x.bin", 0, BlockKind::none, false, false, false},
      {"a bad 206 to a range restarts from zero", ResponseClass::range_anomaly, k_kind_blob, 206, true, -1,
       Step::restart, none, "", 0, BlockKind::none, false, false, false},
      {"a 206 nobody asked for is corrupt", ResponseClass::range_anomaly, k_kind_blob, 206, false, -1, Step::end,
       FetchOutcome::corrupt, "unexpected partial response", 0, BlockKind::none, false, false, true},
      {"a 204 is retried", ResponseClass::unexpected, k_kind_blob, 204, false, -1, Step::retry, none,
       "unexpected HTTP 204", 0, BlockKind::none, true, false, false},
      {"a wrong Content-Length is corrupt", ResponseClass::size_mismatch, k_kind_blob, 200, false, -1, Step::end,
       FetchOutcome::corrupt, "Content-Length differs from the stored size", 0, BlockKind::none, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RejectedAnswer answer;
    answer.klass = c.klass;
    answer.kind = c.kind;
    answer.status = c.status;
    answer.range_asked = c.range_asked;
    answer.retry_after_ms = c.retry_after_ms;
    // Every case shares a 350 ms back-off, so an expected wait of 350 shows the back-off was used
    // rather than Retry-After.
    answer.backoff_ms = 350;
    // The path appears only in the not-found detail.
    answer.path = "c/ab/x.bin";
    const Reaction r = react_to_answer(answer);
    EXPECT_EQ(r.step, c.step);
    // Outcome is compared only when the request ends; the placeholder in the other cases is never
    // checked.
    if (c.step == Step::end) {
      EXPECT_EQ(r.outcome, c.outcome);
    }
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.wait_ms, c.wait_ms);
    EXPECT_EQ(r.block, c.block);
    EXPECT_EQ(r.busy, c.busy);
    EXPECT_EQ(r.stall, c.stall);
    EXPECT_EQ(r.corrupt, c.corrupt);
    // No case lists these two flags: in this table both are true exactly for the rate-limited
    // class.
    EXPECT_EQ(r.rate_limited, c.klass == ResponseClass::rate_limited);
    EXPECT_EQ(r.origin_wait, c.klass == ResponseClass::rate_limited);
  }
}

// Failures below four stay on the current route. From the fourth, the step moves to a mirror, but
// only when the pointer enables mirrors and at least one is listed. From the eighth, the step
// parks.
TEST(ReactionTest, FailuresMoveToTheMirrorsAfterTheFourthAndParkAtTheEighth) {
  struct Case {
    const char* why;
    std::uint32_t failures;
    bool mirror_enabled;
    std::size_t mirrors;
    std::uint8_t route;
    // Leaving primary or alternate keeps the index: alternate index 1 becomes mirror 1. On a
    // mirror the index moves to the next one and wraps: index 2 of 3 goes to 0. With one mirror it
    // stays 0.
    std::uint32_t mirror_index;
    bool park;
    std::uint8_t new_route;
    std::uint32_t new_index;
  };
  const Case cases[] = {
      {"third failure stays", 3, true, 1, k_route_primary, 0, false, k_route_primary, 0},
      {"fourth failure moves to the mirror", 4, true, 1, k_route_primary, 0, false, k_route_mirror, 0},
      {"the alternate route moves too", 4, true, 2, k_route_alternate, 1, false, k_route_mirror, 1},
      {"on a mirror, the next mirror", 5, true, 3, k_route_mirror, 1, false, k_route_mirror, 2},
      {"the next mirror wraps around", 6, true, 3, k_route_mirror, 2, false, k_route_mirror, 0},
      {"mirrors not enabled by the pointer", 5, false, 2, k_route_primary, 0, false, k_route_primary, 0},
      {"enabled but none listed", 5, true, 0, k_route_primary, 0, false, k_route_primary, 0},
      {"seventh failure still retries", 7, true, 1, k_route_mirror, 0, false, k_route_mirror, 0},
      {"eighth failure parks", 8, true, 1, k_route_mirror, 0, true, k_route_mirror, 0},
      {"eighth failure parks without mirrors", 8, false, 0, k_route_primary, 0, true, k_route_primary, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RetryStep step = retry_step(c.failures, c.mirror_enabled, c.mirrors, c.route, c.mirror_index);
    // A parked step keeps the route and index it was given.
    EXPECT_EQ(step.park, c.park);
    EXPECT_EQ(step.route, c.new_route);
    EXPECT_EQ(step.mirror_index, c.new_index);
  }
}

// Only the three kinds other than none are named here.
TEST(ReactionTest, BlockNames) {
  EXPECT_EQ(block_name(BlockKind::blocked), "blocked");
  EXPECT_EQ(block_name(BlockKind::intercepted), "intercepted");
  EXPECT_EQ(block_name(BlockKind::proxy_auth), "proxy-auth");
}

}  // namespace
}  // namespace vx::core::net
