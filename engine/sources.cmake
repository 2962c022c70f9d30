set(TENZ_ENGINE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/thread_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsp_threads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idle_workers.cpp)

# Naming and scheduling a thread: what every thread the plug-in starts does to itself, the backend's
# (intra-op threads) too, so it is a library of its own that the backend may link
# without the engine. Never on the audio thread, so the real-time sanitizer build leaves it alone.
set(TENZ_THREAD_SCHEDULING_SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_scheduling.cpp)
