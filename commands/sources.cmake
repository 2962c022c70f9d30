set(TENZ_COMMANDS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cmd_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/load_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_job.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/set_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/free_cmd.cpp)
