set(TENZ_ENGINE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/console_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_scheduling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idle_workers.cpp)
