# The package as C++ users consume it: `cmake --install` puts the public
# headers, the static libraries, the contract schemas and (when built) the
# example hosts under a prefix; `find_package(quor_skill CONFIG REQUIRED)`
# then gives quor_skill::loader, quor_skill::quor_skill, quor_skill::testing
# and the other public targets with their real dependencies, and pkg-config
# finds quor_skill-loader (the Loader alone), quor_skill (the whole library)
# and quor_skill-testing (the scripted chat server). Nothing from src/ or
# tests/ is installed. The flags handed to hosts name the include path and
# how asio is configured, never a language level: hosts build with C++20 or
# later (the CMake targets require cxx_std_20).
include(CMakePackageConfigHelpers)

# Link order for the pkg-config files: each library before those it uses.
set(QUOR_SKILL_LINK_ORDER api sandbox adapters inference_openai workspace inference executor jsonschema
    loader metadata yaml support)

set(quor_skill_all_areas "")
foreach(area IN LISTS QUOR_SKILL_LINK_ORDER)
  if(TARGET quor_skill_${area})
    list(APPEND quor_skill_all_areas ${area})
  endif()
endforeach()

# quor_skill::quor_skill: every area of the library.
add_library(quor_skill INTERFACE)
add_library(quor_skill::quor_skill ALIAS quor_skill)
foreach(area IN LISTS quor_skill_all_areas)
  target_link_libraries(quor_skill INTERFACE quor_skill_${area})
endforeach()
install(TARGETS quor_skill EXPORT quor_skill_targets)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quor_skill DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QUOR_SKILL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quor_skill)
set(QUOR_SKILL_NEEDS_CURL OFF)
if(TARGET quor_skill_inference_openai)
  set(QUOR_SKILL_NEEDS_CURL ON)
endif()
install(EXPORT quor_skill_targets NAMESPACE quor_skill:: FILE quor_skillTargets.cmake
        DESTINATION ${QUOR_SKILL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quor_skillConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quor_skillConfig.cmake INSTALL_DESTINATION ${QUOR_SKILL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quor_skillConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quor_skillConfig.cmake ${PROJECT_BINARY_DIR}/quor_skillConfigVersion.cmake
        DESTINATION ${QUOR_SKILL_CMAKE_DIR})

# pkg-config: static libraries, so Libs names every library the entry needs
# (in a group, so their order does not matter) and Requires their packages.
function(quor_skill_pkg_config name description areas requires)
  set(libs "")
  foreach(area IN LISTS areas)
    string(APPEND libs " -lquor_skill_${area}")
  endforeach()
  set(QUOR_SKILL_PC_NAME ${name})
  set(QUOR_SKILL_PC_DESCRIPTION ${description})
  set(QUOR_SKILL_PC_LIBS "-Wl,--start-group${libs} -Wl,--end-group -pthread")
  set(QUOR_SKILL_PC_REQUIRES ${requires})
  # Relocatable: the prefix is found from the .pc file's own directory.
  file(RELATIVE_PATH QUOR_SKILL_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quor_skill.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

set(quor_skill_base_requires "libpcre2-8 libutf8proc libcrypto nlohmann_json spdlog")
quor_skill_pkg_config(quor_skill-loader "The Quor Skill Loader: safe, bounded loading of local skill directories."
  "loader;metadata;yaml;support" "yaml-0.1 ${quor_skill_base_requires}")
set(quor_skill_requires "yaml-0.1 ${quor_skill_base_requires}")
if(QUOR_SKILL_NEEDS_CURL)
  string(APPEND quor_skill_requires " libcurl")
endif()
quor_skill_pkg_config(quor_skill "${PROJECT_DESCRIPTION}" "${quor_skill_all_areas}" "${quor_skill_requires}")
quor_skill_pkg_config(quor_skill-testing
  "A scripted chat-completions server on loopback, an offline model for tests of Quor Skill hosts."
  "testing" "quor_skill")
