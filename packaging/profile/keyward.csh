# The session's SSH agent: the socket that the user's service manager holds
# for keyward (keyward.socket), unless the session already names an agent.
if ( ! $?SSH_AUTH_SOCK && $?XDG_RUNTIME_DIR ) then
    if ( -S "$XDG_RUNTIME_DIR/keyward/socket" ) then
        setenv SSH_AUTH_SOCK "$XDG_RUNTIME_DIR/keyward/socket"
    endif
endif
