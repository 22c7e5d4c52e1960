/*
 * Checks plan_output against a table of cases, each pairing a set of target facts with the way,
 * backup flag and reason expected back. Each case starts from an empty TargetFacts or from one
 * plain regular file, with one or two facts changed, so each entry shows which fact alone moves
 * the plan.
 */
#include "output/plan.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "output/output.h"

namespace mkzwtk {
namespace {

// The baseline: an existing regular file with one link (the default) and nothing else set, which
// plan_output answers with replace.
TargetFacts regular_file() {
    TargetFacts facts;
    facts.exists = true;
    facts.regular = true;
    return facts;
}

TEST(PlanTest, EachFactLeadsToItsWay) {
    struct Case {
        const char* what;
        TargetFacts facts;
        OutputWay way;
        bool backup;
        int reason;
    };
    // Copies the baseline and lets the case's own lambda change it; generic, since each case's
    // lambda has its own type.
    auto with = [](auto change) {
        TargetFacts facts = regular_file();
        change(facts);
        return facts;
    };
    // The checks in plan_output run in order: "standard output's pipe" is not regular, yet it is
    // refused because the standard output check comes before non-regular files go in place.
    const Case cases[] = {
        {"nothing there", TargetFacts{}, OutputWay::create, false, 0},
        {"nothing there, no new file possible",
         [] { TargetFacts f; f.new_file_refused = true; return f; }(), OutputWay::refuse, false,
         EACCES},
        {"a descriptor link to nothing",
         [] { TargetFacts f; f.through_descriptor = true; return f; }(), OutputWay::refuse,
         false, ENOENT},
        {"a single-link regular file", regular_file(), OutputWay::replace, false, 0},
        {"a folder", with([](TargetFacts& f) { f.regular = false; f.folder = true; }),
         OutputWay::refuse, false, EISDIR},
        {"standard output's file", with([](TargetFacts& f) { f.standard_output = true; }),
         OutputWay::refuse, false, output_is_standard_output},
        {"a file whose folder cannot be checked",
         with([](TargetFacts& f) { f.folder_unknown = true; }), OutputWay::in_place, true, 0},
        {"a device or FIFO", with([](TargetFacts& f) { f.regular = false; }),
         OutputWay::in_place, false, 0},
        {"a hard-linked file", with([](TargetFacts& f) { f.links = 2; }), OutputWay::in_place,
         true, 0},
        {"a deleted file", with([](TargetFacts& f) { f.links = 0; }), OutputWay::in_place, true,
         0},
        {"a file reached by descriptor", with([](TargetFacts& f) { f.through_descriptor = true; }),
         OutputWay::in_place, true, 0},
        {"a folder that forbids the rename", with([](TargetFacts& f) { f.rename_forbidden = true; }),
         OutputWay::in_place, true, 0},
        {"no new file in its folder", with([](TargetFacts& f) { f.new_file_refused = true; }),
         OutputWay::in_place, true, 0},
        {"an identity that cannot be carried",
         with([](TargetFacts& f) { f.identity_refused = true; }), OutputWay::in_place, true, 0},
        {"standard output's pipe",
         with([](TargetFacts& f) { f.regular = false; f.standard_output = true; }),
         OutputWay::refuse, false, output_is_standard_output},
    };
    for (const Case& c : cases) {
        // All cases share one loop, so this names the failing case in each message.
        SCOPED_TRACE(c.what);
        const OutputPlan plan = plan_output(c.facts);
        EXPECT_EQ(plan.way, c.way);
        EXPECT_EQ(plan.backup, c.backup);
        EXPECT_EQ(plan.reason, c.reason);
    }
}

}  // namespace
}  // namespace mkzwtk
