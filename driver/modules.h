// Registration routines of the modules, in the order of the module list.
#pragma once

void register_cache();
void register_optimize();
void register_form();
void register_small();
void register_files();
void register_imgsize();
void register_options();
void register_macro();
void register_match();
void register_cookie();
void register_sort();
void register_split();
void register_tables();
void register_sql();
void register_calendar();
void register_gif();
void register_switch();
void register_control();
void register_hotline();
void register_chat();
void register_strings();
void register_rusage();
