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

# The second round as on a machine without update-desktop-database (nothing on PATH).
foreach(round 1 2)
  set(path "$ENV{PATH}")
  if(round EQUAL 2)
    set(path "${prefix}/no-programs")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${path}"
                          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  check("cmake --install (round ${round}) failed: ${err}" rc EQUAL 0)
endforeach()
string(FIND "${out}" "update-desktop-database is not installed" told_at)
check("an install without update-desktop-database does not say so:\n${out}" told_at GREATER -1)
string(FIND "${out}" "${prefix}/${DATADIR}/applications" folder_at)
check("an install without update-desktop-database does not name the folder:\n${out}"
      folder_at GREATER -1)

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

# The install registered the entry where desktops look up the handler of a link: GIO (browsers,
# xdg-open) names it for talvo:// with only the prefix's data folder to look in.
execute_process(COMMAND env -i "PATH=$ENV{PATH}" LC_ALL=C HOME=${prefix}/home
                        XDG_DATA_HOME=${prefix}/${DATADIR} XDG_DATA_DIRS=${prefix}/no-data
                        XDG_CONFIG_HOME=${prefix}/config XDG_CONFIG_DIRS=${prefix}/no-config
                        gio mime x-scheme-handler/talvo
                RESULT_VARIABLE rc OUTPUT_VARIABLE handler ERROR_VARIABLE err)
check("gio mime x-scheme-handler/talvo failed (${rc}): ${err}" rc EQUAL 0)
check("gio finds no handler of talvo:// links:\n${handler}"
      handler MATCHES "Default application for [^\n]*: talvo\\.desktop\n")

file(REMOVE_RECURSE ${prefix})
