// The runner log's records: every kind written from the one table and read back by the same
// table, with the texts as the runner has always written them, and the reader of a run's
// records (the batch view's and the run history's) taking each of them for its task.
#include "korvane_migration/utils/run_log.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_migration/utils/run_records.h"

namespace korvane::run_log {
namespace {

// A name with brackets, a blank and a character beyond ASCII: every wording keeps it whole.
constexpr std::string_view name = "T\xC3\xA4glich [D] 1";

struct Golden {
    Record kind;
    std::vector<std::string_view> fields;
    std::string message;
};

// One record of every kind with its text byte for byte; the reasons hold the words that
// follow them in other records (" error:", "]") to show that a field ends where its own
// record says.
std::vector<Golden> goldens() {
    const std::string n(name);
    return {
        {Record::task_enabled, {name}, "[Main]task:" + n + " is enabled, now start work!"},
        {Record::task_not_finished,
         {name, "its worker process was ended by signal 9"},
         "[Main]task:" + n + " was not finished: its worker process was ended by signal 9"},
        {Record::check_failed,
         {name, "Invalid acl value, Please check the acl[x]. error: y"},
         "task: " + n + ", error: Invalid acl value, Please check the acl[x]. error: y"},
        {Record::copy_started, {name}, "now start a rclone task:" + n},
        {Record::copy_failed,
         {name, "cannot start rclone: not found error: z"},
         "[rc_work]Exception with task:" + n + " error:cannot start rclone: not found error: z"},
        {Record::copy_destroyed,
         {name, "3"},
         "[child][" + n + "][ret=3] RC may have been destroyed!"},
        {Record::copy_completed, {name, "120"}, "[child][" + n + "][ret=0][120] RC has completed!"},
        {Record::folder_listing_failed,
         {name, "cannot list D:/x]"},
         "[task:" + n + "]get filepath error:cannot list D:/x]"},
        {Record::markers_failed,
         {name, "(403) AccessDenied"},
         "[task:" + n + "]put directories failed! error:(403) AccessDenied"},
        {Record::work_thread_failed,
         {name, "Resource temporarily unavailable"},
         "[task:" + n + "]Creat RcWork thread failed! errorResource temporarily unavailable"},
        {Record::marker_thread_failed,
         {name, "1", "0", "(403) AccessDenied dirs."},
         "[task:" + n +
             "][putdir-thread-1] Put object: finished upload 0 dirs. Error: (403) AccessDenied "
             "dirs."},
        {Record::marker_thread_finished,
         {name, "0", "1200"},
         "[task:" + n + "][putdir-thread-0] Put object: finished upload 1200 dirs."},
        {Record::marker_thread_progress,
         {name, "0", "1000"},
         "[task:" + n + "][putdir-thread-0] Put object: 1000 dirs were uploaded."},
        {Record::folders_counted,
         {name, "0.5", "2500"},
         "[task:" + n + "][0.5]num of dirs is:2500"},
        {Record::work_done, {name, "3.5"}, "[" + n + "]work Done![3.5]"},
        {Record::folder_phase_done,
         {name, "0.2", "1.5", "1.7"},
         "[" + n + "][0.2]Dircopy Done!T2:1.5 T3:1.7"},
        {Record::verified,
         {name, "3 files, 10 bytes, 2 markers"},
         "VERIFIED task: " + n + ": 3 files, 10 bytes, 2 markers"},
        {Record::differs,
         {name, "1 missing, 0 differ, 0 unreadable; see D:/log/verify/x.log"},
         "DIFFERS task: " + n + ": 1 missing, 0 differ, 0 unreadable; see D:/log/verify/x.log"},
        {Record::not_verified,
         {name, "cannot list: ERROR: x"},
         "NOT VERIFIED task: " + n + ": cannot list: ERROR: x"},
    };
}

std::string written(const Golden& golden) {
    switch (golden.fields.size()) {
        case 1:
            return record(golden.kind, {golden.fields[0]});
        case 2:
            return record(golden.kind, {golden.fields[0], golden.fields[1]});
        case 3:
            return record(golden.kind, {golden.fields[0], golden.fields[1], golden.fields[2]});
        default:
            return record(golden.kind,
                          {golden.fields[0], golden.fields[1], golden.fields[2], golden.fields[3]});
    }
}

TEST(RunLogRecords, EveryKindIsWrittenAsItHasAlwaysBeenAndReadBackWithItsFields) {
    std::set<Record> table_kinds;
    for (const RecordForm& form : records) {
        EXPECT_TRUE(table_kinds.insert(form.kind).second) << form.wording;
    }
    std::set<Record> golden_kinds;
    for (const Golden& golden : goldens()) {
        golden_kinds.insert(golden.kind);
        const std::string message = written(golden);
        EXPECT_EQ(message, golden.message);
        std::optional<ReadRecord> read = read_record(message);
        ASSERT_TRUE(read) << message;
        EXPECT_EQ(read->kind, golden.kind) << message;
        EXPECT_EQ(read->fields, golden.fields) << message;

        // The reader of a run's records, fed the record as a line of the log, takes it for the
        // task.
        RunRecords run;
        run.feed("2026-12-25 06:00:00,123 - root - INFO - " + message + "\n");
        EXPECT_NE(run.find(std::string(name)), nullptr) << message;
    }
    EXPECT_EQ(golden_kinds, table_kinds);
}

TEST(RunLogRecords, MessagesOfNoKindOrCutShortAreNoRecords) {
    for (std::string_view message : {
             "",
             "C:/ProgramData/korvane-migration/config/migrations.conf",
             "[Main]waiting for cache to clear...",
             "[Main]task:t1 is enabled",
             "[child][t1][ret=3] RC may have been",
             "[t1]command is:rclone copy a b",
             "now start a rclone task",
             "[task:t1] Get filepath: 1000 dirs were found.",
         }) {
        EXPECT_FALSE(read_record(message)) << message;
    }
}

TEST(RunLogRecords, AWriterGivingTheWrongCountOfFieldsIsRefused) {
    EXPECT_THROW(record(Record::task_enabled, {}), std::invalid_argument);
    EXPECT_THROW(record(Record::copy_destroyed, {"t1"}), std::invalid_argument);
    EXPECT_THROW(record(Record::work_done, {"t1", "1", "2"}), std::invalid_argument);
}

}  // namespace
}  // namespace korvane::run_log
