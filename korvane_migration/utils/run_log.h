// The runner log's records that another program reads (the console's batch view and the run
// history follow a run by them): one table of their wording, from which the runner writes them and
// against which the readers match them, so that each record is worded in one place. The console's
// directory commands write the directory phase's records into its own log with the same
// words. The messages are those of log::info / log::error / log::debug; the line around a
// message (date, time, level) is the log's own.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::run_log {

enum class Record {
    task_enabled,            // the driver has reached an enabled task
    task_not_finished,       // the task's worker process ended before the task did
    check_failed,            // one of the run's checks failed the task
    copy_started,            // the copy tool is being started
    copy_failed,             // the copy could not run (the tool not started, a failure)
    copy_destroyed,          // the copy tool ended with an exit code other than 0
    copy_completed,          // the copy tool ended with exit code 0
    folder_listing_failed,   // the directory phase could not list the local folders
    markers_failed,          // the directory phase could not make its markers
    work_thread_failed,      // the worker could not start the copy's thread
    marker_thread_failed,    // a marker thread stopped at a failure
    marker_thread_finished,  // a marker thread made every marker of its share
    marker_thread_progress,  // a marker thread's count so far
    folders_counted,         // the directory phase found its folders
    work_done,               // the worker's work on the task has ended
    folder_phase_done,       // the directory phase has ended
    verified,                // a --verify found both sides of the task's copy alike
    differs,                 // a --verify found them differ
    not_verified,            // a --verify could not compare them
};

// One row of the table: a record's kind and its wording, each field a name in braces. The
// writer gives the fields, and the reader returns them, in the order of the braces; the
// first field of every record is the task's name.
struct RecordForm {
    Record kind;
    std::string_view wording;
};

// Every record, in the order in which read_record tries them: of two wordings that begin
// alike, the longer first.
inline constexpr RecordForm records[] = {
    {Record::task_enabled, "[Main]task:{name} is enabled, now start work!"},
    {Record::task_not_finished, "[Main]task:{name} was not finished: {how}"},
    {Record::check_failed, "task: {name}, error: {reason}"},
    {Record::copy_started, "now start a rclone task:{name}"},
    {Record::copy_failed, "[rc_work]Exception with task:{name} error:{reason}"},
    {Record::copy_destroyed, "[child][{name}][ret={code}] RC may have been destroyed!"},
    {Record::copy_completed, "[child][{name}][ret=0][{characters}] RC has completed!"},
    {Record::folder_listing_failed, "[task:{name}]get filepath error:{reason}"},
    {Record::markers_failed, "[task:{name}]put directories failed! error:{reason}"},
    {Record::work_thread_failed, "[task:{name}]Creat RcWork thread failed! error{reason}"},
    {Record::marker_thread_failed,
     "[task:{name}][putdir-thread-{thread}] Put object: finished upload {count} dirs. Error: "
     "{reason}"},
    {Record::marker_thread_finished,
     "[task:{name}][putdir-thread-{thread}] Put object: finished upload {count} dirs."},
    {Record::marker_thread_progress,
     "[task:{name}][putdir-thread-{thread}] Put object: {count} dirs were uploaded."},
    {Record::folders_counted, "[task:{name}][{seconds}]num of dirs is:{count}"},
    {Record::work_done, "[{name}]work Done![{seconds}]"},
    {Record::folder_phase_done, "[{name}][{seconds}]Dircopy Done!T2:{t2} T3:{t3}"},
    {Record::verified, "VERIFIED task: {name}: {counts}"},
    {Record::differs, "DIFFERS task: {name}: {counts}"},
    {Record::not_verified, "NOT VERIFIED task: {name}: {reason}"},
};

// The message of a record of kind with fields put into its wording in order. Throws
// std::invalid_argument when the count of fields is not the wording's.
std::string record(Record kind, std::initializer_list<std::string_view> fields);

// A message read as a record: its kind and its fields, views into the message.
struct ReadRecord {
    Record kind;
    std::vector<std::string_view> fields;
};

// The first record of the table whose wording message has: the words before the first field
// at its start, the words after the last field at its end, and each field but the last
// ending at the first place where the words after it follow. nullopt when no record fits
// (a message of another kind). Thread-safe.
std::optional<ReadRecord> read_record(std::string_view message);

}  // namespace korvane::run_log
