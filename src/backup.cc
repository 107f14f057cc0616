#include "backup.h"

#include "output.h"

// Placeholder until backup and restore land.
void backupAction(const Config&) { Print("  没有找到世界存档（服务器可能尚未启动过）。\n"); }
void restoreAction(const Config&) { Print("  没有可恢复的备份。\n"); }
