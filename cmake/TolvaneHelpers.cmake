# Precompiled headers shared by every target: Qt's core and network headers dominate compile time.
function(tln_use_pch target)
  if(TLN_USE_PCH)
    target_precompile_headers(${target} PRIVATE
      <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QHash>
      <QtCore/QMap> <QtCore/QVariant> <QtCore/QDateTime> <QtCore/QFileInfo> <QtCore/QDir>
      <QtCore/QLoggingCategory> <QtCore/QSharedPointer> <QtCore/QUrl>)
  endif()
endfunction()

# tln_add_test(NAME tst_foo SOURCES tst_foo.cpp LIBS tolvane_lowsync LABEL lowsync [TIMEOUT s]
#              [FUNCTIONS f1 f2 ...])
# Adds one Qt Test executable and registers it with CTest under its label. With FUNCTIONS, each
# test function is a CTest test of its own ("tst_foo_f1" ...), so that slow ones run in parallel.
function(tln_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;FUNCTIONS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE tln_testcommon Qt6::Test ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE
    TLN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TLN_BINARY_DIR="${CMAKE_BINARY_DIR}/bin")
  if(TLN_USE_PCH AND TARGET tln_test_pch)
    target_precompile_headers(${T_NAME} REUSE_FROM tln_test_pch)
  else()
    tln_use_pch(${T_NAME})
  endif()
  set(tests)
  if(T_FUNCTIONS)
    foreach(function ${T_FUNCTIONS})
      add_test(NAME ${T_NAME}_${function} COMMAND ${T_NAME} ${function})
      list(APPEND tests ${T_NAME}_${function})
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set(tests ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${tests} PROPERTIES
    LABELS "${T_LABEL}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=corvath.*.debug=false")
endfunction()
