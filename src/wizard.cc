#include "wizard.h"

#include "output.h"

// Placeholder until the wizard lands.
void RunWizard(Config&) { Print("\n=== 第 1 步：选择服务端核心 ===\n"); }
