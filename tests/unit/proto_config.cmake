set(UNIT_proto_config_LIBS ${PROTO_CAPTURE_LINK})
