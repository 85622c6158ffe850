# `cmake --install` into a fresh prefix, twice, lays out the versioned install that updates build
# on (docs/updates.md): the executable in its version's folder, "current" naming that folder, the
# launcher in <bindir> reaching it, and the desktop entry starting the launcher.
#   cmake -DBUILD_DIR=<build> -DVERSION=<v> -DLIBDIR=<libdir> -DBINDIR=<bindir>
#         -DDATADIR=<datadir> -P install_layout.cmake
set(prefix ${BUILD_DIR}/install-layout-test)
file(REMOVE_RECURSE ${prefix})

# check(<message> <condition>...): fails the test with the message unless the condition holds.
function(check message)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "install layout: ${message}")
  endif()
endfunction()

foreach(round 1 2)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  check("cmake --install (round ${round}) failed: ${err}" rc EQUAL 0)
endforeach()

set(root ${prefix}/${LIBDIR}/talvo)
set(exe ${root}/versions/${VERSION}/bin/talvo)
check("${exe} is missing" EXISTS ${exe})
check("${exe} is a link, not the executable" NOT IS_SYMLINK ${exe})

check("${root}/current is not a symbolic link" IS_SYMLINK ${root}/current)
file(READ_SYMLINK ${root}/current current)
check("current names \"${current}\", not versions/${VERSION}" current STREQUAL "versions/${VERSION}")
check("a stray current.new is left" NOT EXISTS ${root}/current.new)

set(launcher ${prefix}/${BINDIR}/talvo)
check("${launcher} is not a symbolic link" IS_SYMLINK ${launcher})
file(REAL_PATH ${launcher} resolved)
file(REAL_PATH ${exe} real_exe)
check("${launcher} reaches ${resolved}, not ${real_exe}" resolved STREQUAL real_exe)
# Relative, so the prefix can move (DESTDIR staging) without breaking it.
file(READ_SYMLINK ${launcher} target)
check("${launcher} names an absolute path ${target}" NOT IS_ABSOLUTE "${target}")

execute_process(COMMAND ${launcher} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
check("${launcher} --version failed: ${err}" rc EQUAL 0)
check("${launcher} --version says \"${out}\"" out MATCHES "^Talvo ${VERSION}")

file(READ ${prefix}/${DATADIR}/applications/talvo.desktop entry)
string(FIND "${entry}" "\nExec=${launcher} %u\n" exec_at)
check("the desktop entry does not start ${launcher}:\n${entry}" exec_at GREATER -1)
string(FIND "${entry}" "\nMimeType=x-scheme-handler/talvo" mime_at)
check("the desktop entry does not handle talvo:// links" mime_at GREATER -1)

file(REMOVE_RECURSE ${prefix})
