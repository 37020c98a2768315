// What an interrupted run says it left: the enabled tasks, in task-file order, that neither
// failed a check nor finished their work.
#include "korvane_migration/main/run_note.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(RunTasks, NamesTheTasksNotFinishedInTaskFileOrder) {
    RunTasks tasks;
    EXPECT_EQ(interruption_line("Ctrl+C", tasks.not_finished()),
              "the run was interrupted (Ctrl+C); tasks not finished: none");
    // Two records of one name are two tasks; a task that is not enabled is none.
    std::vector<MigrationTask> list;
    for (const char* name : {"a", "b", "off", "c", "b", "d"}) {
        MigrationTask task;
        task.task_name = name;
        task.enabled = std::string(name) == "off" ? "True" : "true";
        list.push_back(task);
    }
    tasks.set_tasks(list);
    EXPECT_EQ(tasks.task_list().size(), 6u);
    tasks.skipped(0);
    tasks.dispatched(1);
    tasks.dispatched(3);
    tasks.finished("b");  // the earlier one
    tasks.finished("d");  // not dispatched: no task of its own finished
    EXPECT_EQ(tasks.not_finished(), (std::vector<std::string>{"c", "b", "d"}));
    tasks.finished("b");
    tasks.finished("b");  // none is left to finish
    EXPECT_EQ(interruption_line("console closed", tasks.not_finished()),
              "the run was interrupted (console closed); tasks not finished: c, d");
}

}  // namespace
}  // namespace korvane
