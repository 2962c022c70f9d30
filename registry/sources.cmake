set(TENZ_REGISTRY_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/model_desc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setting_slots.cpp
    ${CMAKE_CURRENT_LIST_DIR}/value_text.cpp)
