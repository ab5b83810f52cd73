# The session's SSH agent: the socket that the user's service manager holds
# for keyward (keyward.socket), unless the session already names an agent.
if [ -z "${SSH_AUTH_SOCK-}" ] && [ -n "${XDG_RUNTIME_DIR-}" ] &&
    [ -S "$XDG_RUNTIME_DIR/keyward/socket" ]; then
    SSH_AUTH_SOCK=$XDG_RUNTIME_DIR/keyward/socket
    export SSH_AUTH_SOCK
fi
