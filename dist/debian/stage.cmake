# Runs in the Debian package's staging folder after the install, for what only
# the package carries. CPack passes its CPACK_ variables.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
# lintian's overrides, each with its reason.
file(MAKE_DIRECTORY "${root}/usr/share/lintian/overrides")
file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides"
  "${root}/usr/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
# The compiler's identification (.comment) is of no use in an installed
# program; Debian's own packages drop it when they strip.
foreach(program brisel quenna)
  execute_process(COMMAND "${CPACK_OBJCOPY}" --remove-section=.comment
    "${root}/usr/bin/${program}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment usr/bin/${program}: ${rc}")
  endif()
endforeach()
