# Lays out the files that the install rules put into the package's staging
# directory as Debian packages lay them out. CPack runs it (the project's
# CPACK_PRE_BUILD_SCRIPTS) after installing into the staging directory and
# before it makes the package, so that every program and manual page that an
# install rule adds is packaged like the others:
#   - every program is stripped as Debian strips it (symbols, and the
#     .comment and .note sections);
#   - every manual page is compressed with gzip -9n (best compression, no
#     name or time stored, so a page always gives the same bytes);
#   - in usr/share/doc/<package>/, LICENSE becomes `copyright`, followed by
#     the licenses of the libraries built into the statically linked
#     programs; CHANGELOG.md becomes `changelog.gz` in Debian's change log
#     format (its newest entry must be the package's version); every other
#     file over 4 KiB is compressed, as Debian's tools do;
#   - each statically linked program gets a lintian override that says why;
#   - every directory and program gets mode 0755, every other file 0644,
#     whatever the umask of the build.
#
# Set by the project: CPACK_DORVEX_STATIC_PROGRAMS (the programs linked
# statically on purpose) and CPACK_DORVEX_STATIC_REASON (why).

cmake_policy(VERSION 3.25) # empty list elements kept (file lines), quoted if() arguments taken as they are

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(package "${CPACK_PACKAGE_NAME}")
set(docdir "${root}/share/doc/${package}")

if(NOT IS_DIRECTORY "${root}/bin")
  message(FATAL_ERROR "package layout: nothing was installed into ${root}/bin")
endif()
# The tools this script and CPack use; without dpkg-shlibdeps CPack would
# make a package that declares no dependencies, saying so only in passing.
foreach(tool IN ITEMS dpkg-shlibdeps file gzip date strip)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "package layout: ${tool} is missing; the package needs Debian's dpkg-dev, file, gzip, "
                        "coreutils and binutils (tools/install_packages.sh test installs them)")
  endif()
endforeach()

# gzip_file(PATH): replaces PATH by PATH.gz, compressed as Debian does.
function(gzip_file path)
  execute_process(COMMAND "${found_gzip}" -9nf "${path}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "package layout: gzip -9n ${path} failed (${status})")
  endif()
endfunction()

# Programs.
file(GLOB programs LIST_DIRECTORIES false "${root}/bin/*")
foreach(program IN LISTS programs)
  file(READ "${program}" magic LIMIT 4 HEX)
  if(NOT IS_SYMLINK "${program}" AND magic STREQUAL "7f454c46")
    execute_process(COMMAND "${found_strip}" --remove-section=.comment --remove-section=.note "${program}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "package layout: strip ${program} failed (${status})")
    endif()
  endif()
endforeach()

# Manual pages (links among them are left as they are).
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/share/man/*")
foreach(page IN LISTS pages)
  if(NOT IS_SYMLINK "${page}" AND NOT page MATCHES "\\.gz$")
    gzip_file("${page}")
  endif()
endforeach()

# The license, and those of what the static programs carry inside them.
if(NOT EXISTS "${docdir}/LICENSE")
  message(FATAL_ERROR "package layout: ${docdir}/LICENSE was not installed")
endif()
file(READ "${docdir}/LICENSE" copyright)
if(CPACK_DORVEX_STATIC_PROGRAMS)
  list(TRANSFORM CPACK_DORVEX_STATIC_PROGRAMS PREPEND "/usr/bin/" OUTPUT_VARIABLE paths)
  list(JOIN paths ", " paths)
  string(APPEND copyright "
Linked statically, and so containing parts of the GNU C Library and of
GCC's runtime libraries (libstdc++, libgcc) as installed on the machine that
built this package: ${paths}.

The GNU C Library is Copyright (C) the Free Software Foundation, Inc. and
others. It is mostly under the GNU Lesser General Public License, version
2.1 or (at your option) any later version; some of its parts are under other
free licenses, which the copyright file of Debian's libc6 package lists. On
Debian systems the LGPL 2.1 is in /usr/share/common-licenses/LGPL-2.1. Its
section 6 allows a program that contains parts of the library to be handed
out under the program's own terms, provided that those terms allow changing
the program and reverse engineering to debug such changes (the MIT license
above does), that the program comes with notice of the library and of its
license (this file, and the copy of the LGPL that every Debian system holds),
and that whoever receives the program can get the source of the C library it
was linked with (Debian's glibc source package) and of the program, so as to
link it again with a changed library.

libstdc++ and libgcc are Copyright (C) the Free Software Foundation, Inc.,
under the GNU General Public License, version 3 or (at your option) any later
version, with the GCC Runtime Library Exception, version 3.1, which allows a
program compiled by GCC to contain them under terms of its own choice. On
Debian systems the GPL 3 is in /usr/share/common-licenses/GPL-3.
")
endif()
file(WRITE "${docdir}/copyright" "${copyright}")
file(REMOVE "${docdir}/LICENSE")

# The change log, in Debian's format:
#   ## 1.0.0 (2026-12-20)         dorvex (1.0.0) unstable; urgency=medium
#   - First line                    * First line
#     goes on                         goes on
#   Plain text                      Plain text
# each entry closed by the maintainer's line with the entry's day.
if(NOT EXISTS "${docdir}/CHANGELOG.md")
  message(FATAL_ERROR "package layout: ${docdir}/CHANGELOG.md was not installed")
endif()
file(STRINGS "${docdir}/CHANGELOG.md" lines)
set(debian_log "")
set(entry_open FALSE)
set(newest "")
set(body "")
# close_entry(): appends the open entry's body (without leading or trailing
# blank lines) and its closing line to debian_log.
macro(close_entry)
  string(REGEX REPLACE "^\n+" "" body "${body}")
  string(REGEX REPLACE "\n+$" "" body "${body}")
  string(APPEND debian_log "${body}\n\n -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${entry_date}\n")
  set(body "")
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
    set(version "${CMAKE_MATCH_1}")
    set(day "${CMAKE_MATCH_2}")
    if(entry_open)
      close_entry()
      string(APPEND debian_log "\n")
    endif()
    if(newest STREQUAL "")
      set(newest "${version}")
    endif()
    execute_process(COMMAND "${found_date}" -u -R -d "${day}" OUTPUT_VARIABLE entry_date
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "package layout: CHANGELOG.md: ${day} is not a date")
    endif()
    string(APPEND debian_log "${package} (${version}) unstable; urgency=medium\n\n")
    set(entry_open TRUE)
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "package layout: CHANGELOG.md: a version heading reads '## VERSION (YYYY-MM-DD)', not '${line}'")
  elseif(entry_open)
    string(REPLACE "`" "" line "${line}")
    if(line MATCHES "^- (.*)")
      string(APPEND body "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  ")
      string(APPEND body "  ${line}\n")
    elseif(line STREQUAL "")
      string(APPEND body "\n")
    else()
      string(APPEND body "  ${line}\n")
    endif()
  endif()
endforeach()
if(NOT entry_open)
  message(FATAL_ERROR "package layout: CHANGELOG.md has no '## VERSION (YYYY-MM-DD)' entry")
endif()
close_entry()
if(NOT newest STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "package layout: CHANGELOG.md's newest entry is ${newest}, the package's version "
                      "${CPACK_PACKAGE_VERSION}: add an entry for ${CPACK_PACKAGE_VERSION}")
endif()
file(WRITE "${docdir}/changelog" "${debian_log}")
file(REMOVE "${docdir}/CHANGELOG.md")

# Everything else in the documentation directory over 4 KiB, compressed.
file(GLOB docs LIST_DIRECTORIES false "${docdir}/*")
foreach(doc IN LISTS docs)
  file(SIZE "${doc}" size)
  get_filename_component(name "${doc}" NAME)
  if(name STREQUAL "changelog" OR (size GREATER 4096 AND NOT name STREQUAL "copyright" AND NOT name MATCHES "\\.gz$"))
    gzip_file("${doc}")
  endif()
endforeach()

# Statically linked on purpose: lintian's override, with the reason.
if(CPACK_DORVEX_STATIC_PROGRAMS)
  set(overrides "# ${CPACK_DORVEX_STATIC_REASON}\n")
  foreach(program IN LISTS CPACK_DORVEX_STATIC_PROGRAMS)
    string(APPEND overrides "${package}: statically-linked-binary [usr/bin/${program}]\n")
  endforeach()
  file(WRITE "${root}/share/lintian/overrides/${package}" "${overrides}")
endif()

# Modes as Debian's tools set them.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(GLOB programs LIST_DIRECTORIES false "${root}/bin/*")
if(programs)
  file(CHMOD ${programs} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
       WORLD_EXECUTE)
endif()
