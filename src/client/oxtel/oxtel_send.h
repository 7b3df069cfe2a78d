// Encoders of the commands a controlling peer sends most. Each formats one
// command and queues it for every connected peer of the endpoint; the
// result of oxtel_net_send.
#pragma once

struct oxtel_endpoint;

int oxtel_send_enquire_video_tallies(struct oxtel_endpoint *endpoint);
int oxtel_send_enable_video_tallies(struct oxtel_endpoint *endpoint, int flag);
int oxtel_send_enable_video_tallies_ex(struct oxtel_endpoint *endpoint, int a, int b, int c);
int oxtel_send_cut_keyer(struct oxtel_endpoint *endpoint, int layer, int direction);
int oxtel_send_enquire_mixer_input(struct oxtel_endpoint *endpoint, int input);
int oxtel_send_select_mixer_input(struct oxtel_endpoint *endpoint, int a, int b);
int oxtel_send_load_image(struct oxtel_endpoint *endpoint, int layer, const char *name);
int oxtel_send_update_text_field(struct oxtel_endpoint *endpoint, int layer, int box, int flags,
                                 const char *text);
int oxtel_send_render_box(struct oxtel_endpoint *endpoint, int layer, int box);
int oxtel_send_restart_animation(struct oxtel_endpoint *endpoint, int layer);
int oxtel_send_stop_animation(struct oxtel_endpoint *endpoint, int layer, int flags);
