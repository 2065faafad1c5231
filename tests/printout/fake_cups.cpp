// A library that takes the CUPS client library's file name but none of its functions.

extern "C" int qvx_fake_print_library() { return 0; }
