/*
 * Instantiates the byte image and single-channel image templates here.
 */
#include "image/image.h"

template class Image<unsigned char>;
template class SingleChannelImage<unsigned char>;
