// A scheduled run with a fake server: the condition, each action, and how the
// outcome is made known (the last run, the panel log, a task-failed alert).
