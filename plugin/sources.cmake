set(TENZ_PLUGIN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/registration.cpp)
