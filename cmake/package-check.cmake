# Read by cpack: an installed program must show its release, not a
# development build's "aktueller Arbeitsstand".
if(NOT CPACK_KESTRAVA_RELEASE)
  message(FATAL_ERROR "This build is no release: configure it with -DKESTRAVA_RELEASE=ON "
                      "before making a package")
endif()
