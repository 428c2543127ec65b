// placeholder translation unit for a layer whose sources have not landed yet
