# The protocol is shared by the checker program and the plug-in's loader.
set(TENZ_CHECK_PROTOCOL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp)
set(TENZ_CHECKER_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/checker_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fork_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_check.cpp)
