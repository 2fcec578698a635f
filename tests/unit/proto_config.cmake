set(UNIT_proto_config_LIBS ${PROTO_CAPTURE_LIBS})
set(UNIT_proto_config_SEAMS ${PROTO_CAPTURE_SEAMS})
