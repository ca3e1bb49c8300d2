var lang = {title: "Gateway", welcome: "Welcome to the gateway's web interface."};
