var lang = {title: "Ağ geçidi", welcome: "Ağ geçidinin web arayüzüne hoş geldiniz."};
