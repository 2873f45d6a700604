// A loadable library without CreateModule: the host must refuse it with one clear line.
extern "C" __attribute__((visibility("default"))) int NotTheEntryPoint() { return 42; }
