// Registration routines of the modules, in the order of the module list.
#pragma once

void register_rusage();
