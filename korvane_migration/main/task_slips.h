// The task file's slips: what a run reads otherwise than a person who wrote it would, and so
// silently turns a task around. The pre-flight check (--check) and the verification
// (--verify) report them alike, through task_file_slips_pass(); a run reads the task file as
// it always has.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/utils/tasks.h"

namespace korvane {

// How a person reads the value of a yes/no key (enabled, reverse, upload_dir) that is not
// exactly "true" or "false" but one of them in another letter case, with blanks around it,
// or as yes/no, on/off, 1/0: true for a yes, false for a no. nullopt when the value is
// exactly "true" or "false", or reads as neither (the run reads it as no, like any text).
std::optional<bool> yes_no_slip(std::string_view value);

// The note for an unknown key that misspells nothing: "NOTE: key '<key>' of section
// [<section>] is no task-file key and is ignored".
std::string ignored_key_note(const UnknownKey& key);

// Prints (and logs at INFO) the notes of DEFAULT's unknown keys that misspell nothing; the
// modes show them once, before the tasks' reports.
void note_default_keys(const std::vector<UnknownKey>& unknown_keys);

// The slips of one task, stopping at the first, each reported in the checks' two-line form
// with its ERROR log line: a key of its section or of DEFAULT that misspells a task-file key
// the section does not set (unknown_keys as unknown_task_keys() found them; the other
// unknown keys of its own section get a NOTE line), then a yes/no slip in enabled, reverse
// and upload_dir, in this order. True when the task has none.
bool task_file_slips_pass(const MigrationTask& task, const std::vector<UnknownKey>& unknown_keys);

// The tasks that the check and the verification look at, in task-file order: every enabled
// task, and every task whose enabled is a yes/no slip (the run passes it over without a word,
// so the modes report it).
std::vector<MigrationTask> tasks_to_look_at(const std::vector<MigrationTask>& task_list);

// The words that end the summary line of a mode when slipped is above 0 (tasks that are not
// enabled only because of a slip in enabled): "; <slipped> more with enabled neither 'true'
// nor 'false'"; empty otherwise.
std::string slipped_sections_note(std::size_t slipped);

}  // namespace korvane
