# The files `cmake --install` puts beside the programs, run at install time (so the install's
# --prefix and $DESTDIR decide every path):
#
#   <etc>/corvalod/config.toml                      deploy/config.toml, its program paths the install's
#   <etc>/corvalod/base-spec.json                   the built-in base specification, to copy from
#   <etc>/corvalod/image/*.json                     the lazy-image daemons' templates and credentials
#   <prefix>/lib/systemd/system/corvalod.service    deploy/corvalod.service, its paths the install's
#
# <etc> is <prefix>/etc, and /etc for the prefix /usr, as GNUInstallDirs has it. What lies in <etc>
# is the operator's: a file already there is never replaced; when the shipped one differs it is
# put beside it as "<name>.new". The service unit is the package's and is replaced (local changes
# belong in a drop-in, corvalod.service.d/). CORVALOD_DEPLOY_DIR is the source tree's deploy/.

string(REGEX REPLACE "/+$" "" corvalod_prefix "${CMAKE_INSTALL_PREFIX}")
if(corvalod_prefix STREQUAL "/usr")
  set(corvalod_etc "/etc/corvalod")
else()
  set(corvalod_etc "${corvalod_prefix}/etc/corvalod")
endif()
set(corvalod_bin "${corvalod_prefix}/bin")
set(corvalod_units "${corvalod_prefix}/lib/systemd/system")

# Writes `content` to $DESTDIR`path`, mode 0644, or 0600 with PRIVATE: through a temporary file
# in the same folder whose mode is set before anything is written and which is renamed into place,
# so the file is never seen half written or with a wider mode. With KEEP an existing file stays and
# a differing shipped one becomes "<path>.new".
function(corvalod_install_text path content)
  cmake_parse_arguments(A "KEEP;PRIVATE" "" "" ${ARGN})
  set(target "$ENV{DESTDIR}${path}")
  get_filename_component(dir "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  if(EXISTS "${target}")
    file(READ "${target}" present)
    if(present STREQUAL content)
      message(STATUS "Up-to-date: ${target}")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
      set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
      return()
    endif()
    if(A_KEEP)
      message(STATUS "Kept: ${target} (the shipped one is ${target}.new)")
      set(target "${target}.new")
    endif()
  endif()
  set(perms OWNER_READ OWNER_WRITE)
  if(NOT A_PRIVATE)
    list(APPEND perms GROUP_READ WORLD_READ)
  endif()
  string(RANDOM LENGTH 8 tag)
  set(temporary "${dir}/.corvalod-install-${tag}")
  file(WRITE "${temporary}" "")
  file(CHMOD "${temporary}" PERMISSIONS ${perms})
  file(APPEND "${temporary}" "${content}")
  file(RENAME "${temporary}" "${target}")
  message(STATUS "Installing: ${target}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# The configuration names the programs and the image files where this install puts them (the
# programs of other packages it names, runc and brisvel_fs, stay where they are).
file(READ "${CORVALOD_DEPLOY_DIR}/config.toml" corvalod_config)
foreach(program IN ITEMS runc-shim stdio-relay)
  string(REPLACE "\"/usr/local/bin/${program}\"" "\"${corvalod_bin}/${program}\"" corvalod_config
         "${corvalod_config}")
endforeach()
string(REPLACE "\"/var/lib/corvalod/image-config/" "\"${corvalod_etc}/image/" corvalod_config
       "${corvalod_config}")
corvalod_install_text("${corvalod_etc}/config.toml" "${corvalod_config}" KEEP)

file(READ "${CORVALOD_DEPLOY_DIR}/base-spec.json" corvalod_text)
corvalod_install_text("${corvalod_etc}/base-spec.json" "${corvalod_text}" KEEP)

# The credentials files hold secrets once they are filled in: the owner's alone.
foreach(name IN ITEMS nydus_template oss_template oss_auths registry_auths)
  set(private)
  if(name MATCHES "_auths$")
    set(private PRIVATE)
  endif()
  file(READ "${CORVALOD_DEPLOY_DIR}/image/${name}.json" corvalod_text)
  corvalod_install_text("${corvalod_etc}/image/${name}.json" "${corvalod_text}" KEEP ${private})
endforeach()

file(READ "${CORVALOD_DEPLOY_DIR}/corvalod.service" corvalod_unit)
string(REPLACE "/usr/local/bin/" "${corvalod_bin}/" corvalod_unit "${corvalod_unit}")
string(REPLACE "/usr/local/etc/corvalod" "${corvalod_etc}" corvalod_unit "${corvalod_unit}")
corvalod_install_text("${corvalod_units}/corvalod.service" "${corvalod_unit}")
