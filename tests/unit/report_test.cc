// The report page as text: its order, its escaping, and that it fetches nothing.
#include "status/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace korvane::pelnix {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TaskHistory task(std::string name, std::string_view outcome, std::optional<int> slot,
                 double started = 0, double seconds = 0) {
    TaskHistory t;
    t.name = std::move(name);
    t.direction = "upload";
    t.outcome = std::string(outcome);
    t.slot = slot;
    if (slot) {
        t.started = 1000 + started;
        t.ended = 1000 + started + seconds;
    }
    return t;
}

ReportInput input_of(std::vector<TaskHistory> tasks) {
    RunHistory run;
    run.started = 1000;
    run.ended = 1100;
    run.how_ended = run_completed;
    run.tasks = std::move(tasks);
    ReportInput input;
    input.latest = run;
    input.history = {run, run};
    input.history.front().started = 500;
    input.written_at = 1200;
    return input;
}

TEST(ReportPage, FailuresFirstInTaskFileOrderAndOneBarPerTaskThatRan) {
    TaskHistory partly = task("partly", outcome_copied, 3, 0, 50);
    partly.reason = "markers: AccessDenied";
    ReportInput input = input_of({task("a-ok", outcome_copied, 1, 0, 10),
                                  task("b-refused", outcome_checks_failed, std::nullopt),
                                  task("c-never", outcome_not_finished, std::nullopt),
                                  task("d-broken", outcome_copy_failed, 2, 5, 20), partly,
                                  task("e-lost", outcome_not_finished, 4, 30, 0)});
    input.latest->tasks[5].ended.reset();  // lost with its worker: its bar runs to the end
    std::string page = report_page(input);

    std::regex row(R"re(<tr class="task ([a-z-]+)" data-name="([^"]+)")re");
    std::vector<std::string> order;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
        order.push_back((*it)[2].str() + " " + (*it)[1].str());
    EXPECT_EQ(order, (std::vector<std::string>{"b-refused checks-failed", "d-broken copy-failed",
                                               "partly partly", "c-never not-finished",
                                               "e-lost not-finished", "a-ok copied"}));
    EXPECT_EQ(count(page, "<rect class=\"bar "), 4u);
    EXPECT_EQ(count(page, "<rect class=\"lane\""), 4u);
    // The lost task's bar reaches the run's end: from 30 s to 100 s of the axis' 100 s.
    std::smatch bar;
    ASSERT_TRUE(std::regex_search(
        page, bar,
        std::regex(R"re(data-task="e-lost" x="([0-9.]+)" y="[0-9.]+" width="([0-9.]+)")re")));
    EXPECT_NEAR(std::stod(bar[2].str()), 770, 0.2);  // 70% of the lanes' 1,100 units
    EXPECT_NE(page.find("<td data-field=\"done\">1</td>"), std::string::npos);
    EXPECT_NE(page.find("<td data-field=\"failed\">3</td>"), std::string::npos);
    EXPECT_NE(page.find("<td data-field=\"not-run\">2</td>"), std::string::npos);
    EXPECT_EQ(count(page, "<tr class=\"run\">"), 2u);
    // Newest first.
    auto shown = [](double at) {
        std::string iso = format_local_time(at);
        return "<tr class=\"run\"><td>" + iso.substr(0, 10) + " " + iso.substr(11, 8);
    };
    ASSERT_NE(page.find(shown(500)), std::string::npos);
    EXPECT_LT(page.find(shown(1000)), page.find(shown(500)));
}

TEST(ReportPage, TextsAreEscapedAndNothingIsFetched) {
    TaskHistory t = task("<b>&\"x'</b>", outcome_copy_failed, 1, 0, 1);
    t.tool_error = "<script>alert(1)</script>";
    ReportInput input = input_of({t});
    input.latest->failure = "</td><img src=x>";
    input.verdicts = {{t.name, "DIFFERS task: <b>: 1 missing", "verify/%3Cb%3E.log\"><x"}};
    std::string page = report_page(input);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("\"><x"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;&amp;&quot;x&#39;&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(count(page, "<link"), 0u);
    EXPECT_EQ(count(page, "http"), 1u);  // the SVG's namespace, which is never fetched
}

TEST(ReportPage, BeforeAnyRun) {
    ReportInput input;
    input.written_at = 1200;
    std::string page = report_page(input);
    EXPECT_NE(page.find("id=\"no-run\""), std::string::npos);
    EXPECT_EQ(page.find("id=\"summary\""), std::string::npos);
    EXPECT_EQ(count(page, "<tr class=\"run\">"), 0u);
}

}  // namespace
}  // namespace korvane::pelnix
