// Registration routines of the modules, in the order of the module list.
#pragma once

void register_cache();
void register_optimize();
void register_form();
void register_small();
void register_exec();
void register_options();
void register_macro();
void register_sendmail();
void register_cookie();
void register_sort();
void register_split();
void register_tables();
void register_upload();
void register_uuencode();
void register_counter();
void register_switch();
void register_control();
void register_access();
void register_download();
void register_strings();
void register_rusage();
