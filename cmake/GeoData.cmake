# The geo data a build carries when it is given no published files: the Xray
# core's geoip.dat and geosite.dat, written at build time by the project's one
# encoder (tests/fixtures/geodata.cpp over tests/support/geo_data.hpp). It
# holds every category the program's routing presets and configuration
# builders name, so that every preset passes the core's own configuration
# test on a machine that cannot download the published files. The lists are
# small: the private and reserved IPv4 ranges in full, a few well-known
# networks and domains for the country categories, a few ad domains.
set(NIMBOLANE_DEV_GEO_LISTS
    ip "PRIVATE=0.0.0.0/8,10.0.0.0/8,100.64.0.0/10,127.0.0.0/8,169.254.0.0/16,172.16.0.0/12,192.0.0.0/24,192.0.2.0/24,192.88.99.0/24,192.168.0.0/16,198.18.0.0/15,198.51.100.0/24,203.0.113.0/24,224.0.0.0/4,240.0.0.0/4,255.255.255.255/32"
    ip "RU=5.255.192.0/18,77.88.0.0/18,87.250.224.0/19,95.108.128.0/17,213.180.192.0/19"
    ip "CN=1.0.1.0/24,1.0.2.0/23,36.152.44.0/24,110.242.68.0/24,220.181.38.0/24"
    site "CATEGORY-RU=yandex.ru,vk.com,mail.ru,ok.ru,gosuslugi.ru"
    site "CN=baidu.com,qq.com,taobao.com,weibo.com,bilibili.com"
    site "CATEGORY-ADS-ALL=doubleclick.net,googlesyndication.com,googleadservices.com,adnxs.com,ads.yahoo.com")

# Adds the target `name` (built by ALL) that writes the data set into `dir`,
# running the encoder as `encoder...` (a command line, its program first) and
# depending on `depends`.
function(nimbolane_geo_data name dir encoder depends)
  add_custom_command(
    OUTPUT ${dir}/geoip.dat ${dir}/geosite.dat
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${encoder} ${dir} ${NIMBOLANE_DEV_GEO_LISTS}
    DEPENDS ${depends} ${CMAKE_SOURCE_DIR}/cmake/GeoData.cmake
    COMMENT "Writing the build's geo data into ${dir}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${dir}/geoip.dat ${dir}/geosite.dat)
endfunction()
