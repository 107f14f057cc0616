#include "menu.h"

// Placeholder until the menu lands.
void RunMenu(Config&) {}
