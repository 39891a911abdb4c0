sw_test(app_copy_run_tests LABEL unit
    SOURCES copy_run_test.cpp term_sink_test.cpp services_test.cpp
    LIBS sw_app)
