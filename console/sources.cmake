set(TENZ_CONSOLE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/console.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rate_limit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/failure_log.cpp)
