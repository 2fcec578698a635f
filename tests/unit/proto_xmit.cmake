set(UNIT_proto_xmit_LIBS ${PROTO_CAPTURE_LINK})
