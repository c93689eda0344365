# The folder order holds by test: layer_check reads src/ (includes, CMake links, QML
# imports); layer_check_self plants upward uses in scratch copies and expects it to fail.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layer_check
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
          ${PROJECT_SOURCE_DIR}/src ${TEGU_SOURCE_FOLDERS})
add_test(NAME layer_check_self
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/layers/test_check_layers.py
          ${PROJECT_SOURCE_DIR}/cmake/check_layers.py ${PROJECT_SOURCE_DIR}/src ${TEGU_SOURCE_FOLDERS})
set_tests_properties(layer_check layer_check_self PROPERTIES LABELS layers TIMEOUT 120)
